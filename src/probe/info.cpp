/*
 * Negotiates the session protocol version and prepares what the information requests ask for: the
 * probe's own description, the module revisions and one module's information message. Negotiation
 * stores the accepted version in the caller's field and returns the capabilities that go with it.
 * Nothing is kept between calls, since the catalog, the configuration and the version field come
 * in as arguments. Failures travel back as InfoRequestError values, whose to_string supplies the
 * text.
 */
#include "probe/info.h"

#include <zlib.h>

#include "qel_logger/event.h"
#include "subjects/subjects.h"

namespace korva::probe {
namespace {

constexpr const char* kTarget = "probe::info";

std::string debug_version(const std::optional<std::uint32_t>& version) {
  return version ? "Some(" + std::to_string(*version) + ")" : "None";
}

}  // namespace

// Three kinds add detail to their fixed text and one adds version, so whoever builds such an error
// must fill the matching field.
std::string InfoRequestError::to_string() const {
  switch (kind) {
    case Kind::SchedulerShutDown:
      return "Scheduler has shut down";
    case Kind::ReplyPublication:
      return "NATS reply publication failed: (" + detail + ")";
    case Kind::MissingReplySubject:
      return "Missing reply subject: " + detail;
    case Kind::InvalidProbeInfoRequest:
      return "Invalid probe info request";
    case Kind::MissingVendorToken:
      return "Mim request misses vendor token";
    case Kind::MissingModuleNameToken:
      return "Mim request misses module name token";
    case Kind::MimNotFound:
      return "Mim not found for " + detail;
    case Kind::UnsupportedSessionProtocolVersion:
      return "Unsupported session protocol version " + std::to_string(version);
  }
  return {};
}

momo::CapabilitySet capabilities_for_version(std::uint32_t version) {
  if (version == 4 || version == 5) return {momo::Capability::PersistentData};
  return {};
}

std::string debug_string(const momo::CapabilitySet& capabilities) {
  std::string out = "{";
  for (auto capability : capabilities) {
    // The opening brace already counts as one character, so a separator appears only from the
    // second capability on.
    if (out.size() > 1) out += ", ";
    switch (capability) {
      case momo::Capability::PersistentData:
        out += "PersistentData";
        break;
    }
  }
  return out + "}";
}

Result<momo::CapabilitySet, InfoRequestError> set_session_protocol_version(
    std::optional<std::uint32_t>& field, std::uint32_t requested) {
  // Checked before anything is written, so a refused version such as 2 or 6 leaves the earlier
  // value in field.
  if (requested < kLowestProtocolVersion || requested > kHighestProtocolVersion) {
    InfoRequestError error = InfoRequestError::of(InfoRequestError::Kind::UnsupportedSessionProtocolVersion);
    error.version = requested;
    return Err(std::move(error));
  }
  momo::CapabilitySet capabilities = capabilities_for_version(requested);
  // Copied before the overwrite because the log names both ends: a first negotiation of 5 goes
  // from None to 5, a later change to 4 from Some(5) to 4.
  const std::optional<std::uint32_t> previous = field;
  field = requested;
  const std::string version = std::to_string(requested);
  KORVA_DEBUG(kTarget, "Transitioning from protocol version " + debug_version(previous) +
                           " to protocol version " + version);
  KORVA_INFO(kTarget, "Setting session protocol version to " + version);
  KORVA_DEBUG(kTarget, "According to negotiated session protocol v" + version +
                           " Korva Core server is capable of " + debug_string(capabilities));
  return capabilities;
}

std::uint32_t access_key_proof(std::string_view access_key) {
  // With Z_NULL zlib returns its initial value. Each piece then continues from the crc so far, so
  // splitting the key does not change the checksum.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes the length as uInt: feed a long key in pieces.
  while (!access_key.empty()) {
    // At most 2^30 bytes, which fits a 32-bit uInt: 2.5 GiB would be fed as 1, 1 and 0.5 GiB.
    const auto piece = static_cast<uInt>(std::min<std::size_t>(access_key.size(), 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(access_key.data()), piece);
    access_key.remove_prefix(piece);
  }
  return static_cast<std::uint32_t>(crc);
}

::zephon::ProbeInfoReply build_probe_info(const Config& config, const std::vector<std::uint8_t>& public_key) {
  ::zephon::ProbeInfoReply reply;
  reply.set_reserved(0);
  reply.set_probe_id(config.id.hyphenated());
  reply.set_name(config.name);
  reply.set_access_key_proof(access_key_proof(config.access_key));
  reply.set_public_key(std::string(public_key.begin(), public_key.end()));
  return reply;
}

std::map<std::string, std::uint64_t> collect_module_names(const momo::ModuleCatalog& catalog) {
  return catalog.revisions();
}

Result<::momo::ModuleInformationMessage, InfoRequestError> find_mim(const momo::ModuleCatalog& catalog,
                                                                    std::string_view subject) {
  // The vendor is checked first, so a subject lacking both names reports MissingVendorToken. With
  // vendor acme and module ping the catalog is searched for "acme.ping", and the same key becomes
  // the detail of MimNotFound.
  const auto vendor = subjects::mim_vendor_from_subject(subject);
  if (!vendor) return Err(InfoRequestError::of(InfoRequestError::Kind::MissingVendorToken));
  const auto module = subjects::mim_module_from_subject(subject);
  if (!module) return Err(InfoRequestError::of(InfoRequestError::Kind::MissingModuleNameToken));
  std::string key = std::string(*vendor) + "." + std::string(*module);
  auto information = catalog.information(key);
  if (!information) return Err(InfoRequestError::of(InfoRequestError::Kind::MimNotFound, std::move(key)));
  return std::move(*information);
}

}  // namespace korva::probe
