#pragma once

// One job's sensor data as the probe holds it: the SensorDataMessage of the create request with every
// value of `passwords` decrypted. Each holder owns its own copy (moved along the road of the job, copied
// deep where two holders need it). Its debug form never shows `persistent` or `passwords`.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "qel_crypto/crypto_error.h"
#include "qel_crypto/key_pair.h"
#include "zephon.pb.h"

namespace korva::momo {

// The module and sensor type that settings name, borrowed from the settings value.
struct SensorKind {
  // Vendor and module name joined by a dot: the module key.
  std::string_view module_id;
  // May be empty.
  std::string_view sensor_name;

  bool operator==(const SensorKind&) const = default;
};

class SensorSettings {
 public:
  // The only constructor: decrypts every value of `passwords` in place. The first value that does not
  // parse or decrypt fails the whole construction with its error, and the data is discarded.
  static Result<SensorSettings, qel_crypto::CryptoError> decrypt(::zephon::SensorDataMessage data,
                                                                 const qel_crypto::KeyPair& key_pair);

  // True only when "simulate" is exactly "1".
  bool simulate() const;
  // The value of "host"; an empty value is a present, empty host.
  std::optional<std::string_view> host() const;
  // From the first present key of "checkkind", "metascan", "sensorkind": its value split at '.', the module
  // id being the first two parts and the sensor name the third. Fewer than three parts, or an empty first or
  // second part, give none (the other keys are then not tried).
  std::optional<SensorKind> kind() const;

  // "SensorSettings(" + the message's debug form (settings, channels, name only) + ")".
  std::string debug() const;

  const ::zephon::SensorDataMessage& data() const { return data_; }

 private:
  explicit SensorSettings(::zephon::SensorDataMessage data) : data_(std::move(data)) {}

  ::zephon::SensorDataMessage data_;
};

// A deep copy (copying SensorSettings does the same).
inline SensorSettings clone_sensor_settings(const SensorSettings& settings) { return settings; }

}  // namespace korva::momo
