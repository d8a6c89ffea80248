/*
 * Turns received sensor data into settings with readable passwords and answers questions about
 * them from the settings map. decrypt() works on its own copy of the message and wraps it only
 * after each password has succeeded, so partly decrypted settings never reach a caller. host() and
 * kind() return views into the stored message and are valid only while it lives unchanged.
 */
#include "momo/sensor_settings.h"

#include "protobuf_messages/debug_text.h"

namespace korva::momo {

Result<SensorSettings, qel_crypto::CryptoError> SensorSettings::decrypt(::zephon::SensorDataMessage data,
                                                                        const qel_crypto::KeyPair& key_pair) {
  // The loop binds by reference, so each plain text replaces its encrypted value in the map.
  for (auto& [name, value] : *data.mutable_passwords()) {
    auto message = qel_crypto::EncryptedMessage::parse(value);
    if (!message) return Err(std::move(message).error());
    auto plain = key_pair.decrypt(*message);
    if (!plain) return Err(std::move(plain).error());
    value = std::move(*plain);
  }
  return SensorSettings(std::move(data));
}

bool SensorSettings::simulate() const {
  const auto it = data_.settings().find("simulate");
  return it != data_.settings().end() && it->second == "1";
}

std::optional<std::string_view> SensorSettings::host() const {
  const auto it = data_.settings().find("host");
  if (it == data_.settings().end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<SensorKind> SensorSettings::kind() const {
  const std::string* value = nullptr;
  // The order decides when several keys are present: checkkind wins over the other two.
  for (const char* key : {"checkkind", "metascan", "sensorkind"}) {
    const auto it = data_.settings().find(key);
    if (it != data_.settings().end()) {
      value = &it->second;
      break;
    }
  }
  if (value == nullptr) return std::nullopt;
  const std::string_view text(*value);
  const std::size_t first_dot = text.find('.');
  if (first_dot == std::string_view::npos || first_dot == 0) return std::nullopt;
  const std::size_t second_dot = text.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || second_dot == first_dot + 1) return std::nullopt;
  // Only the third part names the sensor; a fourth and further parts are ignored.
  const std::size_t third_end = text.find('.', second_dot + 1);
  // For "acme.disk.free.extra" the dots are at 4, 9 and 14: the id is "acme.disk" and the name has
  // 14 - 9 - 1 = 4 characters, "free". "acme.disk." gives an empty name.
  return SensorKind{
      text.substr(0, second_dot),
      text.substr(second_dot + 1,
                  third_end == std::string_view::npos ? std::string_view::npos : third_end - second_dot - 1)};
}

std::string SensorSettings::debug() const {
  return "SensorSettings(" + protobuf_messages::sensor_data_debug(data_) + ")";
}

}  // namespace korva::momo
