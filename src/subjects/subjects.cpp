/*
 * Builds the dotted subjects of one probe and picks tokens out of subjects by position. The
 * builders share the prefix, which fills tokens 0 and 1, so their own tokens start at 2. The fixed
 * positions in the readers rest on this layout and must change together with it.
 */
#include "subjects/subjects.h"

namespace korva::subjects {
namespace {

// The tokens "jobs" and "data" give the prefix followed by ".jobs.data"; tokens are appended as
// they are, without a check for dots.
std::string build(const Uuid& probe_id, std::initializer_list<std::string_view> tokens) {
  std::string out = probe_subject_prefix(probe_id);
  for (std::string_view t : tokens) {
    out += '.';
    out += t;
  }
  return out;
}

}  // namespace

std::string probe_subject_prefix(const Uuid& probe_id) { return "probe." + probe_id.simple(); }
std::string info_subject(const Uuid& probe_id) { return build(probe_id, {"info"}); }
std::string modules_subject(const Uuid& probe_id) { return build(probe_id, {"info", "modules"}); }
std::string mim_subject_wildcard(const Uuid& probe_id) { return build(probe_id, {"info", "modules", ">"}); }
std::string clear_subject(const Uuid& probe_id) { return build(probe_id, {"control", "clear"}); }
std::string create_job_subject_wildcard(const Uuid& probe_id) {
  return build(probe_id, {"jobs", "*", "create"});
}
std::string delete_job_subject_wildcard(const Uuid& probe_id) {
  return build(probe_id, {"jobs", "*", "delete"});
}
std::string trigger_job_subject_wildcard(const Uuid& probe_id) {
  return build(probe_id, {"jobs", "*", "trigger"});
}
std::string heartbeat_subject(const Uuid& probe_id) { return build(probe_id, {"heartbeat"}); }
std::string fastlane_subject(const Uuid& probe_id) { return build(probe_id, {"fastlane"}); }
std::string job_data_subject(const Uuid& probe_id) { return build(probe_id, {"jobs", "data"}); }

// Counts from 0 and returns a view into `subject`, valid only as long as its characters are. Too
// few tokens give none, but an empty token is returned as empty: "a." has an empty token 1.
std::optional<std::string_view> subject_token(std::string_view subject, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t dot = subject.find('.', start);
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
  const std::size_t end = subject.find('.', start);
  return subject.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Goes by position alone; the tokens before it are not compared with "info" and "modules".
std::optional<std::string_view> mim_vendor_from_subject(std::string_view subject) {
  return subject_token(subject, 4);
}

std::optional<std::string_view> mim_module_from_subject(std::string_view subject) {
  return subject_token(subject, 5);
}

// In a create subject, token 3 is the one between "jobs" and "create", such as "sensor42". The
// data subject has "data" there, which holds no number and gives none, just like a subject that is
// too short.
std::optional<JobId> job_id_from_subject(std::string_view subject) {
  auto token = subject_token(subject, 3);
  if (!token) return std::nullopt;
  auto job = JobId::from_str(*token);
  if (!job) return std::nullopt;
  return *job;
}

}  // namespace korva::subjects
