#pragma once

// The one C-callable entry through which every loaded monitoring module reports back. Each call carries one
// encoded MomoMessage; the callback decodes it during the call (the pointer is never kept), writes log
// records to the log, reports a module information message as an invalid one, qualifies the "#:" text
// references of results with the module key and hands results to ARBITRATOR. It never waits and never
// throws: results that arrive before ARBITRATOR is set, or that a full publisher channel cannot take, are
// dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvaprobe/once_cell.h"
#include "momo.pb.h"

namespace korva::korvaprobe {

// The key of every loaded module ("vendor.name"), in module-index order; filled by the main body after
// loading. Before that, every call has no key.
extern constinit AppendOnlyTexts MODULE_KEYS;

// The key of the module with this index; nothing at or beyond the number of keys. The index is narrowed to
// 32 bits, the index width of the 32-bit target, without a range check.
std::optional<std::string_view> module_key_of(std::uint64_t module_index);

// Every "#:" of the text, left to right without overlap, becomes "#:" + key + "."; without a key, or without
// "#:", the text is unchanged.
std::string qualify_key(std::string_view text, std::optional<std::string_view> key);

// The "#:" qualification of a result before it leaves the probe:
//   sensor result    message
//   new channel      an empty display becomes "#:" + name + "[]"; a non-empty, non-external
//                    value_lookup_name becomes key + "." + name (only with a key); then display
//   meta-scan result meta_sensor_name of every entry, then message
// Other kinds are left alone.
void qualify_keys(::momo::MomoMessage& message, std::optional<std::string_view> key);

}  // namespace korva::korvaprobe

// Called by the modules only, from any thread; `data` must address `len` bytes (a null pointer with a
// non-zero length counts as a message that does not decode).
extern "C" void momo_callback(std::uint64_t module_index, const std::uint8_t* data, std::size_t len) noexcept;
