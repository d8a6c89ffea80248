#pragma once

// The three information requests of the core (probe information, module list, one module's information
// message) as far as they need no NATS: the session protocol negotiation, the replies and the module lookup.
// The probe actor (korvaprobe/probe_actor.h) receives the requests and publishes what these build.
//
//   std::optional<std::uint32_t> version;
//   auto capabilities = set_session_protocol_version(version, 5);   // {PersistentData}, three log lines
//   ::zephon::ProbeInfoReply reply = build_probe_info(config, public_key_der);
//   auto mim = find_mim(catalog, "probe.<id>.info.modules.acme.ping");
//
// Log events have the target probe::info.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "momo/capability.h"
#include "momo/momo_store.h"
#include "probe/config.h"
#include "zephon.pb.h"

namespace korva::probe {

struct InfoRequestError {
  enum class Kind : std::uint8_t {
    SchedulerShutDown,
    ReplyPublication,
    MissingReplySubject,
    InvalidProbeInfoRequest,
    MissingVendorToken,
    MissingModuleNameToken,
    MimNotFound,
    UnsupportedSessionProtocolVersion,
  };
  Kind kind;
  // ReplyPublication: the publish error's text; MissingReplySubject: the request subject; MimNotFound: the
  // module key. The decode error of InvalidProbeInfoRequest is not kept: it never appears in the text.
  std::string detail;
  std::uint32_t version = 0;  // UnsupportedSessionProtocolVersion

  static InfoRequestError of(Kind kind, std::string detail = {}) { return {kind, std::move(detail), 0}; }
  // "Scheduler has shut down", "Mim not found for acme.pong", "Unsupported session protocol version 0", ...
  std::string to_string() const;
};

// The lowest and highest session protocol versions the probe speaks.
inline constexpr std::uint32_t kLowestProtocolVersion = 3;
inline constexpr std::uint32_t kHighestProtocolVersion = 5;

// Versions 4 and 5 offer {PersistentData}; every other version nothing.
momo::CapabilitySet capabilities_for_version(std::uint32_t version);
// "{PersistentData}" or "{}".
std::string debug_string(const momo::CapabilitySet& capabilities);

// Accepts 3, 4 and 5: stores the version, logs the transition and returns the version's capabilities.
// Another version changes nothing.
Result<momo::CapabilitySet, InfoRequestError> set_session_protocol_version(
    std::optional<std::uint32_t>& field, std::uint32_t requested);

// The proof of the access key that the core checks: the CRC-32 (zlib's polynomial) of its bytes.
std::uint32_t access_key_proof(std::string_view access_key);

::zephon::ProbeInfoReply build_probe_info(const Config& config, const std::vector<std::uint8_t>& public_key);

// Key to revision for every module whose index has an information message.
std::map<std::string, std::uint64_t> collect_module_names(const momo::ModuleCatalog& catalog);

// The information message of the module named by the fifth and sixth pieces of the subject.
Result<::momo::ModuleInformationMessage, InfoRequestError> find_mim(const momo::ModuleCatalog& catalog,
                                                                    std::string_view subject);

}  // namespace korva::probe
