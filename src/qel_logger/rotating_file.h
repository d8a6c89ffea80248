#pragma once

// Size-rotated log files in one directory:
//   <base>_rCURRENT.<suffix>   the file being written
//   <base>_r00000.<suffix>     rotated files, a higher index is newer
// After a write takes the current file over `max_size` bytes it is renamed to the index one above the
// highest rotated file present, and a fresh current file is started. A background thread then deletes
// all but the newest `max_files_kept` rotated files. Rotated indexes are 64-bit; names in the directory
// whose index does not parse as one are not rotated files and are left alone. No call throws.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "qel_logger/text_output.h"

namespace korva::qel_logger {

struct RotationSettings {
  std::filesystem::path directory;
  std::string base_name;
  std::string suffix = "log";
  std::uint64_t max_size = 10000000;
  std::uint32_t max_files_kept = 5;
};

class RotatingFileWriter : public LineWriter {
 public:
  // Creates the directory when missing and opens (continues) the current file.
  static Result<std::shared_ptr<RotatingFileWriter>, std::string> open(RotationSettings settings);
  ~RotatingFileWriter() override;

  void write_line(std::string_view line) noexcept override;
  // Closes the file and ends the clean-up thread after a last clean-up; later lines are dropped.
  void shutdown();

  std::filesystem::path current_path() const;

 private:
  explicit RotatingFileWriter(RotationSettings settings);
  Result<void, std::string> open_current();
  void write_locked(std::string_view line);
  void rotate();
  void clean_up_loop();
  void remove_old_files() noexcept;
  struct RotatedFile {
    std::uint64_t index;
    std::filesystem::path path;
  };
  // The rotated files present, by ascending index.
  std::vector<RotatedFile> rotated_files() const;
  std::filesystem::path rotated_path(std::uint64_t index) const;

  RotationSettings settings_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  bool closed_ = false;

  std::mutex clean_mutex_;
  std::condition_variable clean_wake_;
  bool clean_pending_ = false;
  bool clean_stop_ = false;
  std::thread cleaner_;
};

}  // namespace korva::qel_logger
