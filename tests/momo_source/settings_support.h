#pragma once

// Job settings for the momo source tests: the sensor data a create request would carry, decrypted with the
// test process's key pair.

#include <initializer_list>
#include <string>
#include <utility>

#include "momo/momo_test_support.h"
#include "momo/sensor_settings.h"
#include "momo_source/instance.h"

namespace korva::momo_source::testing {

inline momo::SensorSettings sensor_settings(
    std::initializer_list<std::pair<std::string, std::string>> settings, std::string name = "job") {
  ::zephon::SensorDataMessage data;
  for (const auto& [key, value] : settings) (*data.mutable_settings())[key] = value;
  data.set_name(std::move(name));
  return std::move(*momo::SensorSettings::decrypt(std::move(data), momo::testing::key_pair()));
}

inline Settings boxed(momo::SensorSettings settings) { return Settings(std::move(settings)); }

}  // namespace korva::momo_source::testing
