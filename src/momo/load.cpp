/*
 * Finds the module directories, opens each as a module and gathers the results into one store.
 * Candidates are listed completely before the first is opened, and a candidate that fails is
 * logged and left out. Keys, modules and their information are collected in parallel vectors,
 * where a module's index is its position, and a map leads from key to index.
 */
#include "momo/load.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qel_logger/event.h"

namespace korva::momo {
namespace {

constexpr const char* kTarget = "momo::load";
constexpr mode_t kDirectoryMode = 0755;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Uses stat rather than lstat, so a symbolic link to a directory counts as one; a dangling link
// does not.
bool stat_is_directory(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Like `mkdir -p -m 0755` (the umask still applies); an existing directory is no error.
std::error_code make_directories(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : path) {
    // A path with a trailing slash ends in an empty component, which names no further directory.
    if (part.empty()) continue;
    prefix /= part;
    if (::mkdir(prefix.c_str(), kDirectoryMode) == 0) continue;
    if (errno != EEXIST) return last_error();
    // EEXIST says only that the name is taken. A plain file in that place is reported here rather
    // than by a later, less clear failure.
    if (!stat_is_directory(prefix)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The subdirectories of `dir` in listing order.
Result<std::vector<std::filesystem::path>, MomoDirectoryError> candidates(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return Err(MomoDirectoryError{MomoDirectoryError::Kind::ReadDirectories, last_error()});
  std::vector<std::filesystem::path> found;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It
    // must be cleared each time because the calls in the loop body may set it.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      // A failed read ends the listing: the directory stream gives nothing reliable after it.
      if (errno != 0) KORVA_ERROR(kTarget, "Skipping module", {"error", last_error().message()});
      // After a read error the directories found so far are still returned and loaded.
      return found;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path path = dir / name;
    if (stat_is_directory(path)) found.push_back(std::move(path));
  }
}

}  // namespace

Result<MomoStore, MomoDirectoryError> load_monitoring_modules(const std::filesystem::path& dir,
                                                              MomoCallback callback) {
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) {
    // `dir` itself is created as a parent of `shared`. The second call is skipped if the first
    // fails, so the first error is the one reported.
    std::error_code error = make_directories(dir / "shared");
    if (!error) error = make_directories(dir / "orvendal");
    if (error) return Err(MomoDirectoryError{MomoDirectoryError::Kind::CreateDirectories, error});
  }
  return load_modules(dir / "orvendal", callback);
}

Result<MomoStore, MomoDirectoryError> load_modules(const std::filesystem::path& module_dir,
                                                   MomoCallback callback) {
  auto found = candidates(module_dir);
  if (!found) return Err(found.error());
  KORVA_INFO(kTarget, "Loading " + std::to_string(found->size()) + " modules...");

  std::vector<std::string> keys;
  KeyIndexMap index_by_key;
  std::vector<MonitoringModule> modules;
  std::vector<::momo::ModuleInformationMessage> module_infos;
  std::uint64_t index = 0;
  for (const std::filesystem::path& candidate : *found) {
    auto loaded = MonitoringModule::open(candidate, index, callback);
    if (!loaded) {
      KORVA_WARN(kTarget, "Loading module failed", {"error", loaded.error().to_string()},
                 {"path", path_debug(candidate)});
      // The index does not advance for a skipped candidate. If the second of three fails, the
      // others get 0 and 1, without a gap, and the third is opened with the index the second had.
      continue;
    }
    if (!loaded->information.has_meta_data()) {
      KORVA_ERROR(kTarget, "Mim " + std::to_string(index) + " missing metadata",
                  {"path", path_debug(candidate)});
      continue;
    }
    const ::momo::ModuleMetaData& meta = loaded->information.meta_data();
    std::string key = meta.vendor() + "." + meta.name();
    // When two modules share a key, the later one takes over the map entry; both stay in the
    // vectors. The key is copied here because the next line moves it.
    index_by_key.insert_or_assign(key, index);
    keys.push_back(std::move(key));
    modules.push_back(std::move(loaded->module));
    module_infos.push_back(std::move(loaded->information));
    ++index;
  }
  KORVA_INFO(kTarget, "Loaded " + std::to_string(index) + " modules.");
  return MomoStore::build(std::move(keys), std::move(index_by_key), std::move(modules),
                          std::move(module_infos));
}

}  // namespace korva::momo
