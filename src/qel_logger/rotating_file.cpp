/*
 * Appends log lines to a current file and turns it over by size. Lines pass from write_line()
 * through write_locked() to rotate() under mutex_, while a second thread in clean_up_loop()
 * deletes old files and hears from the writers only through the flags behind clean_mutex_.
 * rotate() takes clean_mutex_ while it holds mutex_, so the two must not be taken in the opposite
 * order. Rotation and clean-up keep no list of rotated files: each reads the directory afresh.
 */
#include "qel_logger/rotating_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <system_error>

namespace korva::qel_logger {
namespace fs = std::filesystem;

Result<std::shared_ptr<RotatingFileWriter>, std::string> RotatingFileWriter::open(RotationSettings settings) {
  std::error_code ec;
  fs::create_directories(settings.directory, ec);
  if (ec) {
    return Err("cannot create directory \"" + settings.directory.string() + "\": " + ec.message());
  }
  // The constructor is private, so make_shared cannot reach it. If open_current() fails, the
  // writer is destroyed before a thread exists, which shutdown() allows for with joinable().
  std::shared_ptr<RotatingFileWriter> writer(new RotatingFileWriter(std::move(settings)));
  if (auto opened = writer->open_current(); !opened) return Err(opened.error());
  // The thread gets a raw pointer, because a shared one would keep the writer alive for ever. The
  // destructor joins the thread before the members go.
  writer->cleaner_ = std::thread([w = writer.get()] { w->clean_up_loop(); });
  return writer;
}

RotatingFileWriter::RotatingFileWriter(RotationSettings settings) : settings_(std::move(settings)) {}

RotatingFileWriter::~RotatingFileWriter() { shutdown(); }

fs::path RotatingFileWriter::current_path() const {
  return settings_.directory / (settings_.base_name + "_rCURRENT." + settings_.suffix);
}

// Pads to at least five digits and grows beyond them: 7 gives "_r00007", 123456 gives "_r123456".
fs::path RotatingFileWriter::rotated_path(std::uint64_t index) const {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%05" PRIu64, index);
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

void RotatingFileWriter::write_line(std::string_view line) noexcept {
  try {
    write_locked(line);
  } catch (...) {
    // Logging never stops the program: a line that cannot be written is dropped.
  }
}

// Needs the lock for the whole line, so that lines from several threads do not mix and no write
// meets the closed descriptor inside rotate().
void RotatingFileWriter::write_locked(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (closed_ || fd_ < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Counts only the bytes that reached the file. The limit is tested after the write, so a line is
  // not split between files: with a limit of 100, a file of 90 bytes takes a 20-byte line, stands
  // at 110 and is then rotated.
  written_ += line.size() - rest.size();
  if (written_ > settings_.max_size) rotate();
}

// Call with mutex_ held and fd_ open.
void RotatingFileWriter::rotate() {
  ::close(fd_);
  fd_ = -1;
  const auto rotated = rotated_files();
  // Saturates instead of wrapping: only a stray name can bring the index near the top.
  std::uint64_t next = 0;
  if (!rotated.empty()) {
    const std::uint64_t highest = rotated.back().index;
    next = highest == std::numeric_limits<std::uint64_t>::max() ? highest : highest + 1;
  }
  std::error_code ec;
  // If the rename fails, open_current() continues the same file with its full size, so the next
  // line written tries the rotation again.
  fs::rename(current_path(), rotated_path(next), ec);
  (void)open_current();  // on failure later lines are dropped, like other write errors
  {
    std::lock_guard lock(clean_mutex_);
    clean_pending_ = true;
  }
  clean_wake_.notify_one();
}

std::vector<RotatingFileWriter::RotatedFile> RotatingFileWriter::rotated_files() const {
  std::vector<RotatedFile> files;
  const std::string prefix = settings_.base_name + "_r";
  const std::string suffix = "." + settings_.suffix;
  std::error_code ec;
  for (fs::directory_iterator it(settings_.directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test keeps the subtraction below from wrapping and leaves at least one character
    // for the index.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Five is the least that rotated_path() writes. The digit test also keeps out the current
    // file, whose name has "CURRENT" in this place.
    if (digits.size() < 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::uint64_t index = 0;
    const auto [end_ptr, parse_ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (parse_ec != std::errc() || end_ptr != digits.data() + digits.size()) continue;  // beyond 64 bits
    files.push_back(RotatedFile{index, it->path()});
  }
  // Sorts by number, since by name "100000" would come before "99999".
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return files;
}

void RotatingFileWriter::remove_old_files() noexcept {
  try {
    const auto rotated = rotated_files();
    if (rotated.size() <= settings_.max_files_kept) return;
    // The oldest come first: with 7 files and 5 to keep, entries 0 and 1 are deleted.
    const std::size_t excess = rotated.size() - settings_.max_files_kept;
    for (std::size_t i = 0; i < excess; ++i) {
      std::error_code ec;
      fs::remove(rotated[i].path, ec);
    }
  } catch (...) {
    // Left for the next clean-up.
  }
}

void RotatingFileWriter::clean_up_loop() {
  std::unique_lock lock(clean_mutex_);
  while (true) {
    clean_wake_.wait(lock, [&] { return clean_pending_ || clean_stop_; });
    const bool stop = clean_stop_;
    // Cleared before the lock is released, so a rotation during the deletion sets it again and
    // causes another round. Deleting without the lock keeps rotate() from waiting on it.
    clean_pending_ = false;
    lock.unlock();
    remove_old_files();
    lock.lock();
    if (stop) return;
  }
}

void RotatingFileWriter::shutdown() {
  {
    // Closing first means no rotation can follow the thread's last clean-up.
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
