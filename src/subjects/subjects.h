#pragma once

// The probe's NATS subjects, all below "probe.<id>" with the probe id in its 32-character simple form, and
// the readers that take the variable tokens out of the subjects of incoming requests.

#include <optional>
#include <string>
#include <string_view>

#include "subjects/job_id.h"
#include "subjects/uuid.h"

namespace korva::subjects {

std::string probe_subject_prefix(const Uuid& probe_id);          // probe.<id>
std::string info_subject(const Uuid& probe_id);                  // probe.<id>.info
std::string modules_subject(const Uuid& probe_id);               // probe.<id>.info.modules
std::string mim_subject_wildcard(const Uuid& probe_id);          // probe.<id>.info.modules.>
std::string clear_subject(const Uuid& probe_id);                 // probe.<id>.control.clear
std::string create_job_subject_wildcard(const Uuid& probe_id);   // probe.<id>.jobs.*.create
std::string delete_job_subject_wildcard(const Uuid& probe_id);   // probe.<id>.jobs.*.delete
std::string trigger_job_subject_wildcard(const Uuid& probe_id);  // probe.<id>.jobs.*.trigger
std::string heartbeat_subject(const Uuid& probe_id);             // probe.<id>.heartbeat
std::string fastlane_subject(const Uuid& probe_id);              // probe.<id>.fastlane
std::string job_data_subject(const Uuid& probe_id);              // probe.<id>.jobs.data

// Token `index` (counting from 0) of a subject split at every '.', empty tokens included; none when the
// subject has fewer tokens. The returned view points into `subject`. No other token is looked at.
std::optional<std::string_view> subject_token(std::string_view subject, std::size_t index);

// Token 4 (the vendor) of probe.<id>.info.modules.<vendor>.<module>, or none.
std::optional<std::string_view> mim_vendor_from_subject(std::string_view subject);
// Token 5 (the module name), or none.
std::optional<std::string_view> mim_module_from_subject(std::string_view subject);
// Token 3 of probe.<id>.jobs.<job id>.<verb> read as a JobId; none when missing or unreadable.
std::optional<JobId> job_id_from_subject(std::string_view subject);

}  // namespace korva::subjects
