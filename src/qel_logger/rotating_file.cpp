#include "qel_logger/rotating_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace korva::qel_logger {
namespace fs = std::filesystem;

Result<std::shared_ptr<RotatingFileWriter>, std::string> RotatingFileWriter::open(RotationSettings settings) {
  std::error_code ec;
  fs::create_directories(settings.directory, ec);
  if (ec) {
    return Err("cannot create directory \"" + settings.directory.string() + "\": " + ec.message());
  }
  std::shared_ptr<RotatingFileWriter> writer(new RotatingFileWriter(std::move(settings)));
  if (auto opened = writer->open_current(); !opened) return Err(opened.error());
  writer->cleaner_ = std::thread([w = writer.get()] { w->clean_up_loop(); });
  return writer;
}

RotatingFileWriter::RotatingFileWriter(RotationSettings settings) : settings_(std::move(settings)) {}

RotatingFileWriter::~RotatingFileWriter() { shutdown(); }

fs::path RotatingFileWriter::current_path() const {
  return settings_.directory / (settings_.base_name + "_rCURRENT." + settings_.suffix);
}

fs::path RotatingFileWriter::rotated_path(std::uint32_t index) const {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%05u", index);
  return settings_.directory / (settings_.base_name + "_r" + digits + "." + settings_.suffix);
}

Result<void, std::string> RotatingFileWriter::open_current() {
  const fs::path path = current_path();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return Err("cannot open \"" + path.string() + "\": " + std::strerror(errno));
  // A file left by an earlier run is continued; its size counts towards the limit.
  const off_t size = ::lseek(fd_, 0, SEEK_END);
  written_ = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  return {};
}

void RotatingFileWriter::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (closed_ || fd_ < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  written_ += line.size() - rest.size();
  if (written_ > settings_.max_size) rotate();
}

void RotatingFileWriter::rotate() {
  ::close(fd_);
  fd_ = -1;
  const auto indexes = rotated_indexes();
  const std::uint32_t next = indexes.empty() ? 0 : indexes.back() + 1;
  std::error_code ec;
  fs::rename(current_path(), rotated_path(next), ec);
  (void)open_current();  // on failure later lines are dropped, like other write errors
  {
    std::lock_guard lock(clean_mutex_);
    clean_pending_ = true;
  }
  clean_wake_.notify_one();
}

std::vector<std::uint32_t> RotatingFileWriter::rotated_indexes() const {
  std::vector<std::uint32_t> indexes;
  const std::string prefix = settings_.base_name + "_r";
  const std::string suffix = "." + settings_.suffix;
  std::error_code ec;
  for (fs::directory_iterator it(settings_.directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() < 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    indexes.push_back(static_cast<std::uint32_t>(std::stoul(digits)));
  }
  std::sort(indexes.begin(), indexes.end());
  return indexes;
}

void RotatingFileWriter::remove_old_files() {
  const auto indexes = rotated_indexes();
  if (indexes.size() <= settings_.max_files_kept) return;
  const std::size_t excess = indexes.size() - settings_.max_files_kept;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code ec;
    fs::remove(rotated_path(indexes[i]), ec);
  }
}

void RotatingFileWriter::clean_up_loop() {
  std::unique_lock lock(clean_mutex_);
  while (true) {
    clean_wake_.wait(lock, [&] { return clean_pending_ || clean_stop_; });
    const bool stop = clean_stop_;
    clean_pending_ = false;
    lock.unlock();
    remove_old_files();
    lock.lock();
    if (stop) return;
  }
}

void RotatingFileWriter::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  {
    std::lock_guard lock(clean_mutex_);
    clean_stop_ = true;
  }
  clean_wake_.notify_one();
  if (cleaner_.joinable()) cleaner_.join();
}

}  // namespace korva::qel_logger
