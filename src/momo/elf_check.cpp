/*
 * Checks a library file through one open descriptor, from the cheapest facts to the most detailed:
 * it opens, it is a regular file, it holds a whole ELF header, the header fits this machine, and
 * the segments lie inside the file. Each step relies on the one before, since the header supplies
 * the position and number of the program headers. The first failure ends the check, and the path
 * is put in front of its reason.
 */
#include "momo/elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korva::momo {
namespace {

// This machine's class and byte order, as the loader accepts them.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif

// Owns the descriptor, which is closed on every return path; copying is disabled so that it is not
// closed twice.
class File {
 public:
  explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads exactly `size` bytes at `offset`.
  bool read_at(void* out, std::size_t size, std::uint64_t offset) const {
    auto* p = static_cast<char*>(out);
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call is repeated; end of file before `size` bytes counts as failure.
    while (size > 0) {
      const ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

// Whether [offset, offset + size) lies within a file of `file_size` bytes, without overflow.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  // Subtracts instead of adding, since `offset + size` could wrap around. In a file of 100 bytes,
  // offset 90 with size 20 fails because only 10 bytes remain; the first test keeps the
  // subtraction from going below zero.
  return offset <= file_size && size <= file_size - offset;
}

Result<void, std::string> check_header(const ElfW(Ehdr) & header, std::uint64_t file_size) {
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return Err(std::string("invalid ELF header"));
  if (header.e_ident[EI_CLASS] != kClass) return Err(std::string("wrong ELF class"));
  if (header.e_ident[EI_DATA] != kData)
    return Err(std::string("ELF file data encoding does not match this machine"));
  if (header.e_type != ET_DYN) return Err(std::string("not a shared object"));
  // check_segments reads the table as an array of this struct, so the entry size in the file must
  // match it exactly.
  if (header.e_phentsize != sizeof(ElfW(Phdr))) return Err(std::string("invalid program header size"));
  if (!within(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)), file_size)) {
    return Err(std::string("program headers beyond the end of the file (file truncated?)"));
  }
  return {};
}

Result<void, std::string> check_segments(const File& file, const ElfW(Ehdr) & header,
                                         std::uint64_t file_size) {
  // check_header must have passed: it has shown that the table lies within the file.
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (!file.read_at(segments.data(), segments.size() * sizeof(ElfW(Phdr)), header.e_phoff)) {
    return Err(std::string("cannot read the program headers"));
  }
  for (const auto& segment : segments) {
    // Uses the size in the file, not the size in memory, which may rightly be larger: the rest,
    // such as .bss, is filled with zeros.
    if (segment.p_type == PT_LOAD && !within(segment.p_offset, segment.p_filesz, file_size)) {
      return Err(std::string("a loadable segment lies beyond the end of the file (file truncated?)"));
    }
  }
  return {};
}

}  // namespace

Result<void, std::string> check_shared_object(const std::filesystem::path& library) {
  const std::string prefix = library.string() + ": ";
  const File file(library);
  if (!file.is_open()) return Err(prefix + "cannot open shared object file: " + std::strerror(errno));
  struct stat status {};
  if (::fstat(file.fd(), &status) != 0) return Err(prefix + std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return Err(prefix + "not a regular file");
  const auto file_size = static_cast<std::uint64_t>(status.st_size);
  ElfW(Ehdr) header{};
  if (file_size < sizeof header || !file.read_at(&header, sizeof header, 0)) {
    return Err(prefix + "file too short");
  }
  if (auto checked = check_header(header, file_size); !checked) return Err(prefix + checked.error());
  if (auto checked = check_segments(file, header, file_size); !checked) return Err(prefix + checked.error());
  return {};
}

}  // namespace korva::momo
