#pragma once

// The logging section handed to the logging library when logging starts.

#include "qel_logger/cli.h"
#include "qel_logger/logger.h"

namespace korva::korvaprobe::config {

qel_logger::LoggingSettings logging_settings(const qel_logger::Config& logging);

}  // namespace korva::korvaprobe::config
