/*
 * Copies the logging section of the configuration into the settings that the logging library
 * takes.
 */
#include "korvaprobe/logging_settings.h"

namespace korva::korvaprobe::config {

qel_logger::LoggingSettings logging_settings(const qel_logger::Config& l) {
  qel_logger::LoggingSettings s;
  // Without a file section s.file is left untouched; with one, the size limit is passed as bytes.
  if (l.file) {
    s.file = qel_logger::LoggingSettings::File{l.file->level, l.file->directory, l.file->max_size.bytes,
                                               l.file->max_files_kept};
  }
  s.console = {l.console.level, l.console.without_time};
  s.global_filter = l.global_filter;
  s.otel_enabled = l.otel.enabled;
  s.journald = {l.journald.level, l.journald.field_prefix};
  return s;
}

}  // namespace korva::korvaprobe::config
