/*
 * Drives the module loader over temporary directories of purpose-built libraries and checks which
 * modules it keeps, what it reports for the others and which libraries stay open. A test lays out
 * files, runs load_monitoring_modules, load_modules or MonitoringModule::open, and compares the
 * result with the captured log events. LoadedTestModule then asks a library that is still open
 * what it received. Messages sent through the callback gather in the shared CallbackLog, which the
 * fixture clears before each test.
 */
#include "momo/load.h"

#include <dirent.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "modules/test_modules.h"
#include "momo/momo_test_support.h"
#include "protobuf_messages/decode.h"
#include "qel_logger/subscriber.h"
#include "support/temp_dir.h"

namespace korva::momo {
namespace {

using korva::testing::install_test_module;
using korva::testing::LoadedTestModule;
using qel_logger::CapturedEvent;
using qel_logger::Level;
using testing::CallbackLog;
using testing::kCallback;

namespace fs = std::filesystem;

// The entries of `dir` in the order the operating system lists them.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives an empty list, which the caller notices when it
  // compares sizes.
  if (d == nullptr) return names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

mode_t permissions(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // The mask keeps the set-id and sticky bits along with the access bits, so a stray one makes the
  // comparison with 0755 fail. If stat fails, the zeroed struct gives 0.
  return status.st_mode & 07777;
}

// Tests index the result by position: the "Loading N modules..." line comes first, then one event
// for each module that failed, then "Loaded N modules." Filtering by target keeps events from
// other parts of the program from shifting those positions.
std::vector<CapturedEvent> load_events(qel_logger::ScopedCapture& capture) {
  std::vector<CapturedEvent> events;
  for (CapturedEvent& event : capture->events()) {
    if (event.target == "momo::load") events.push_back(std::move(event));
  }
  return events;
}

// The runtime log texts a module sent under `index` through the callback.
std::vector<std::string> logs_of(std::uint64_t index) {
  std::vector<std::string> texts;
  for (const auto& call : CallbackLog::instance().calls()) {
    if (call.module_index != index) continue;
    auto message = protobuf_messages::decode_momo_message(call.bytes);
    // Bytes that do not decode and messages of other kinds are passed over. A sensor log would add
    // an empty text, because unset protobuf submessages read as defaults.
    if (message && message->has_log()) texts.push_back(message->log().runtime().log().message());
  }
  return texts;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, so it is fixed here and put back in TearDown. With
    // 022, a directory requested as 0777 comes out as 0755, the mode the creation test expects
    // whatever the user's own setting is.
    old_umask_ = ::umask(022);
    // Indices start again at 0 with each load, so messages left from an earlier test would be
    // taken for those of this test's modules.
    CallbackLog::instance().clear();
  }
  void TearDown() override { ::umask(old_umask_); }

  fs::path momo() const { return tmp_.path() / "momo"; }
  fs::path orvendal() const { return momo() / "orvendal"; }
  // The name is the one the module was installed as, not the one it was built as: "alpha" gives
  // orvendal/alpha/libalpha.so even though the file is a copy of good.
  fs::path library(const std::string& name) const { return orvendal() / name / ("lib" + name + ".so"); }

  korva::testing::TempDir tmp_;
  mode_t old_umask_ = 0;
};

TEST_F(LoadTest, MissingMomoDirectoryIsCreatedAndGivesAnEmptyStore) {
  const fs::path dir = tmp_.path() / "not" / "yet" / "momo";
  qel_logger::ScopedCapture capture;
  auto store = load_monitoring_modules(dir, kCallback);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_TRUE(store->keys.empty());
  EXPECT_TRUE(store->modules.empty());
  // The parent "not" is checked as well, so directories made on the way to momo must have the same
  // mode as momo and its two subdirectories.
  for (const fs::path& created : {tmp_.path() / "not", dir, dir / "shared", dir / "orvendal"}) {
    EXPECT_TRUE(fs::is_directory(created)) << created;
    EXPECT_EQ(permissions(created), 0755u) << created;
  }
  const std::vector<CapturedEvent> events = load_events(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Loading 0 modules...");
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[1].message, "Loaded 0 modules.");
  EXPECT_EQ(events[1].level, Level::Info);
}

// Directories are created only when momo itself is absent. Here it exists without orvendal, so the
// load ends in an error and not in the empty store of the test above.
TEST_F(LoadTest, ExistingMomoDirectoryWithoutModuleDirectoryFailsToRead) {
  fs::create_directories(momo());
  auto store = load_monitoring_modules(momo(), kCallback);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind, MomoDirectoryError::Kind::ReadDirectories);
  EXPECT_EQ(store.error().to_string(), "Failed to read momo directories");
  EXPECT_FALSE(fs::exists(momo() / "shared")) << "nothing is created in an existing momo directory";
  EXPECT_FALSE(fs::exists(orvendal()));
}

TEST_F(LoadTest, ModuleDirectoryThatIsAFileFailsToRead) {
  fs::create_directories(momo());
  // A plain file takes the name orvendal, so the path exists but cannot be listed; the error kind
  // is the same as for a missing directory.
  std::ofstream(orvendal()) << "not a directory";
  auto store = load_monitoring_modules(momo(), kCallback);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind, MomoDirectoryError::Kind::ReadDirectories);
}

TEST_F(LoadTest, MomoDirectoryThatCannotBeCreatedFails) {
  // A regular file as a parent makes creation fail whatever the permissions, so the test also
  // holds when run as root.
  std::ofstream(tmp_.path() / "file") << "in the way";
  auto store = load_monitoring_modules(tmp_.path() / "file" / "momo", kCallback);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind, MomoDirectoryError::Kind::CreateDirectories);
  EXPECT_EQ(store.error().to_string(), "Failed to create momo directories");
  EXPECT_TRUE(store.error().error);
}

// What loading must make of one entry of the module directory.
struct Outcome {
  // Only Kept uses up a module index. Warn and MissingMetadata each account for one log event, at
  // warning and error level, and Ignored leaves no event.
  enum class Kind { Kept, Warn, MissingMetadata, Ignored } kind;
  // Kept: the module key.
  std::string key;
  // Warn: checks the `error` field.
  std::function<void(const std::string&)> check_error;
};

// The order in which the system lists a directory is not fixed, so the test reads that order back
// and works out each entry's expected index and event position while walking it. Adding an entry
// means extending the outcomes map and the totals checked below.
TEST_F(LoadTest, AdmitsExactlyTheGoodModulesInListingOrderAndLogsEveryFailure) {
  // The last argument is the installed name. Installing good as both alpha and twin gives two
  // separate files with the same module key, and .hidden shows that a leading dot does not exclude
  // a directory.
  install_test_module(momo(), "good", "alpha");
  install_test_module(momo(), "good_level5", "beta");
  install_test_module(momo(), "partial", ".hidden");
  install_test_module(momo(), "good", "twin");
  install_test_module(momo(), "fail_level", "level4");
  install_test_module(momo(), "fail_no_function", "nofunc");
  install_test_module(momo(), "fail_metadata", "nometa");
  install_test_module(momo(), "fail_init", "snmp");
  // A directory without a library still counts as a candidate and fails only when its library is
  // opened.
  fs::create_directories(orvendal() / "nolib");
  std::ofstream(orvendal() / "readme.txt") << "not a module";
  // A link to a module directory elsewhere is a candidate; a dangling link is ignored.
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  install_test_module(elsewhere, "threads", "linked");
  fs::create_directory_symlink(elsewhere / "orvendal" / "linked", orvendal() / "linked");
  fs::create_directory_symlink(tmp_.path() / "nothing", orvendal() / "dangling");

  // The text between the backquotes comes from opening the library and is matched only by a
  // fragment. The inner lambda copies its strings because it stays in the outcomes map after the
  // arguments of this call are gone.
  const auto library_error = [this](const std::string& name, const std::string& loader_says) {
    return [this, name, loader_says](const std::string& error) {
      const std::string prefix = "could not load monitoring module at \"" + library(name).string() + "\": `";
      EXPECT_TRUE(error.starts_with(prefix)) << error;
      EXPECT_TRUE(error.ends_with("`")) << error;
      EXPECT_NE(error.find(loader_says), std::string::npos) << error;
    };
  };
  std::map<std::string, Outcome> outcomes = {
      {"alpha", {Outcome::Kind::Kept, "korva.good", {}}},
      {"beta", {Outcome::Kind::Kept, "korva.good5", {}}},
      {".hidden", {Outcome::Kind::Kept, "korva.partial", {}}},
      {"twin", {Outcome::Kind::Kept, "korva.good", {}}},
      {"linked", {Outcome::Kind::Kept, "korva.threads", {}}},
      {"level4",
       {Outcome::Kind::Warn,
        {},
        [](const std::string& e) { EXPECT_EQ(e, "api level `4` is not supported"); }}},
      {"nofunc", {Outcome::Kind::Warn, {}, library_error("nofunc", "GetModuleInformationSync")}},
      {"nolib", {Outcome::Kind::Warn, {}, library_error("nolib", "No such file or directory")}},
      {"snmp",
       {Outcome::Kind::Warn,
        {},
        [this](const std::string& e) {
          EXPECT_EQ(e,
                    "initialization of monitoring module at \"" + library("snmp").string() + "\" returned 7");
        }}},
      {"nometa", {Outcome::Kind::MissingMetadata, {}, {}}},
      {"readme.txt", {Outcome::Kind::Ignored, {}, {}}},
      {"dangling", {Outcome::Kind::Ignored, {}, {}}},
  };

  qel_logger::ScopedCapture capture;
  auto store = load_monitoring_modules(momo(), kCallback);
  ASSERT_TRUE(store.ok()) << store.error().to_string();

  const std::vector<std::string> order = listing(orvendal());
  // Equal sizes, together with outcomes.at throwing on an unknown name, ensure that the listing
  // and the map hold exactly the same entries.
  ASSERT_EQ(order.size(), outcomes.size());
  const std::vector<CapturedEvent> events = load_events(capture);
  ASSERT_FALSE(events.empty());
  // Of the twelve entries, readme.txt and the dangling link are not candidates, which leaves ten.
  EXPECT_EQ(events.front().message, "Loading 10 modules...");
  // Event 0 is the "Loading" line, so failures start at 1. The index moves on only for kept
  // modules: with the order snmp, alpha, nometa, beta, alpha gets 0, nometa is told 1 and beta
  // gets 1 too, while snmp and nometa take events 1 and 2.
  std::size_t next_event = 1;
  std::uint64_t index = 0;
  std::vector<std::string> expected_keys;
  std::map<std::string, std::uint64_t> kept_index;
  for (const std::string& name : order) {
    SCOPED_TRACE(name);
    const Outcome& outcome = outcomes.at(name);
    const std::string path_field = "\"" + (orvendal() / name).string() + "\"";
    switch (outcome.kind) {
      case Outcome::Kind::Kept: {
        expected_keys.push_back(outcome.key);
        kept_index[name] = index;
        // This handle refers to the copy the loader opened, so the counts are those of the
        // loader's own calls. Opening a fresh copy would show no initialisation at all.
        LoadedTestModule module(library(name));
        ASSERT_TRUE(module.loaded());
        EXPECT_EQ(module.initialize_count(), 1);
        EXPECT_EQ(module.initialize_index(), index);
        EXPECT_EQ(module.initialize_callback(), reinterpret_cast<void*>(kCallback));
        ++index;
        break;
      }
      case Outcome::Kind::Warn:
        ASSERT_LT(next_event, events.size());
        EXPECT_EQ(events[next_event].level, Level::Warn);
        EXPECT_EQ(events[next_event].message, "Loading module failed");
        EXPECT_EQ(events[next_event].field("path"), path_field);
        outcome.check_error(events[next_event].field("error").value_or(""));
        ++next_event;
        break;
      case Outcome::Kind::MissingMetadata: {
        ASSERT_LT(next_event, events.size());
        EXPECT_EQ(events[next_event].level, Level::Error);
        EXPECT_EQ(events[next_event].message, "Mim " + std::to_string(index) + " missing metadata");
        EXPECT_EQ(events[next_event].field("path"), path_field);
        // It was told the index that the following module receives again.
        LoadedTestModule module(library(name));
        ASSERT_TRUE(module.loaded()) << "an initialised library stays loaded";
        EXPECT_EQ(module.initialize_index(), index);
        ++next_event;
        break;
      }
      case Outcome::Kind::Ignored:
        break;
    }
  }
  // Four warnings and one error move next_event from 1 to 6, so there must be seven events; an
  // unexpected extra one fails here.
  ASSERT_EQ(next_event + 1, events.size());
  EXPECT_EQ(events.back().message, "Loaded 5 modules.");

  EXPECT_EQ(store->keys, expected_keys);
  ASSERT_EQ(store->modules.size(), 5u);
  ASSERT_EQ(store->module_infos.size(), 5u);
  // Keys and module_infos run in parallel, with the module index as the position, and a key is the
  // vendor and name joined by a dot.
  for (std::size_t i = 0; i < expected_keys.size(); ++i) {
    const auto& meta = store->module_infos[i].meta_data();
    EXPECT_EQ(meta.vendor() + "." + meta.name(), expected_keys[i]);
    EXPECT_EQ(store->module_infos[i].revision(), 7u);
  }
  // The key that occurs twice leads to the module loaded later.
  EXPECT_EQ(store->index_by_key.size(), 4u);
  // Five kept modules share four keys. A higher index means loaded later, so if alpha got 1 and
  // twin got 3, the key must lead to 3.
  EXPECT_EQ(store->index_by_key.at("korva.good"), std::max(kept_index["alpha"], kept_index["twin"]));
  EXPECT_EQ(store->index_by_key.at("korva.threads"), kept_index["linked"]);
  // Libraries that were never initialised are closed again; initialised ones stay.
  EXPECT_FALSE(LoadedTestModule(library("level4")).loaded());
  EXPECT_FALSE(LoadedTestModule(library("nofunc")).loaded());
  // Its initialisation returned 7 and it was not kept, yet the library is still open and was
  // initialised only once.
  EXPECT_EQ(LoadedTestModule(library("snmp")).initialize_count(), 1);
  // Log lines sent while initialising carry the index the module was given.
  const std::vector<std::string> alpha_logs = logs_of(kept_index["alpha"]);
  EXPECT_NE(std::find(alpha_logs.begin(), alpha_logs.end(), "module good initialised"), alpha_logs.end());

  // The loader opened this library through the link in orvendal. The direct path finds the same
  // one, since dlopen recognises a file by its identity and not by its spelling.
  LoadedTestModule threads(elsewhere / "orvendal" / "linked" / "liblinked.so");
  ASSERT_TRUE(threads.loaded());
  // The greeting comes from a thread of the module and may arrive after loading has returned.
  // Joining first, for at most ten seconds, makes sure it is in the log before the log is read.
  EXPECT_EQ(threads.function<decltype(TestModule_JoinThreads)>("TestModule_JoinThreads")(10000), 0);
  const std::vector<std::string> threads_logs = logs_of(kept_index["linked"]);
  EXPECT_NE(std::find(threads_logs.begin(), threads_logs.end(), "hello from a module thread"),
            threads_logs.end());
}

TEST_F(LoadTest, ModuleInformationFailuresSkipTheModuleWithTheirTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"fail_mim_status", "loading MIM failed"}, {"fail_mim_length", "loading MIM failed"},
      {"fail_mim_kind", "loading MIM failed"},   {"fail_mim_empty", "loading MIM failed"},
      {"fail_mim_huge", "loading MIM failed"},   {"fail_mim_decode", "could not decode MIM"},
  };
  for (const auto& [module, text] : cases) {
    SCOPED_TRACE(module);
    korva::testing::TempDir dir;
    const fs::path lib = install_test_module(dir.path(), module);
    // The good module beside the failing one shows that a failure does not stop the rest. It logs
    // no event of its own here, so the failure is events[1] whichever of the two is listed first.
    install_test_module(dir.path(), "good");
    qel_logger::ScopedCapture capture;
    auto store = load_modules(dir.path() / "orvendal", kCallback);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store->keys, std::vector<std::string>{"korva.good"});
    const std::vector<CapturedEvent> events = load_events(capture);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].message, "Loading module failed");
    EXPECT_EQ(events[1].field("error"), text);
    EXPECT_EQ(events[2].message, "Loaded 1 modules.");
    LoadedTestModule loaded(lib);
    ASSERT_TRUE(loaded.loaded());
    // Module information is requested after initialisation, so even these failures leave a library
    // that was initialised once and stays open.
    EXPECT_EQ(loaded.initialize_count(), 1);
    // The information is fetched in two calls, the first with a null buffer to learn the size and
    // the second to fill the buffer. A count of 1 shows that the second was not made.
    if (std::string_view(module) == "fail_mim_huge") {
      EXPECT_EQ(loaded.information_call_count(), 1) << "a size beyond the decoder's is refused before the "
                                                       "buffer is allocated and filled";
    }
  }
}

// Where the last loadable segment of an ELF file of this machine's class ends.
std::uint64_t end_of_loadable_segments(const fs::path& library) {
  std::ifstream in(library, std::ios::binary);
  // Zeroed so that an unreadable file has no program headers and gives an end of 0, which the
  // caller's size check then rejects.
  ElfW(Ehdr) header{};
  in.read(reinterpret_cast<char*>(&header), sizeof header);
  std::uint64_t end = 0;
  for (int i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment{};
    in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof segment));
    in.read(reinterpret_cast<char*>(&segment), sizeof segment);
    // The size in the file is used, not the size in memory, which may add zero-filled data that
    // the file does not hold. A segment at offset 8192 with 768 bytes in the file ends at 8960.
    if (segment.p_type == PT_LOAD) end = std::max<std::uint64_t>(end, segment.p_offset + segment.p_filesz);
  }
  return end;
}

// Mapping a file past its end can succeed, but touching a page that lies wholly beyond the end
// raises SIGBUS and would end the whole test process. Each shortened copy must therefore come back
// as an ordinary LibraryError.
TEST_F(LoadTest, TruncatedLibrariesFailWithTheLibraryErrorInsteadOfCrashing) {
  const fs::path source = korva::testing::test_module_library("good");
  const std::uint64_t segments_end = end_of_loadable_segments(source);
  // The lengths below are unsigned, so subtracting 4096 from a smaller end would wrap round to a
  // huge number.
  ASSERT_GT(segments_end, 4096u);
  // Inside the identification, inside the header, inside the program headers, in the middle of the
  // segments, and a page and a byte short of the last loadable segment's end (debug sections may follow).
  const std::uint64_t lengths[] = {
      0, 3, 10, 40, 80, segments_end / 3, segments_end / 2, segments_end - 4096, segments_end - 1};
  for (const std::uint64_t length : lengths) {
    SCOPED_TRACE(length);
    // The length is part of the name, so each cut has its own path. The lengths must differ,
    // because copy_file throws when its target already exists.
    const std::string name = "cut" + std::to_string(length);
    fs::create_directories(orvendal() / name);
    fs::copy_file(source, library(name));
    fs::resize_file(library(name), length);
    auto loaded = MonitoringModule::open(orvendal() / name, 0, kCallback);
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(std::holds_alternative<LibraryError>(loaded.error()));
    const std::string text = loaded.error().to_string();
    EXPECT_TRUE(text.starts_with("could not load monitoring module at \"" + library(name).string() + "\": `"))
        << text;
    EXPECT_TRUE(text.ends_with("`")) << text;
  }
  // The whole file still loads.
  fs::create_directories(orvendal() / "whole");
  fs::copy_file(source, library("whole"));
  EXPECT_TRUE(MonitoringModule::open(orvendal() / "whole", 0, kCallback).ok());
}

TEST_F(LoadTest, LibrariesOfTheOtherClassOrNoSharedObjectAreRefusedBeforeOpening) {
  const fs::path source = korva::testing::test_module_library("good");
  std::string bytes;
  {
    std::ifstream in(source, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    std::size_t offset;
    char value;
    const char* says;
  };
  // Each case changes a single byte. The first spoils the E of the ELF magic, the second claims
  // the other word size, and the third turns the file type from ET_DYN (3) into ET_EXEC (2), whose
  // low byte comes first on a little-endian machine.
  const Case cases[] = {
      {"magic", 1, 'X', "invalid ELF header"},
      {"klass", EI_CLASS, sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64, "wrong ELF class"},
      {"exec", offsetof(ElfW(Ehdr), e_type), ET_EXEC, "not a shared object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = bytes;
    changed[c.offset] = c.value;
    fs::create_directories(orvendal() / c.name);
    // The temporary stream is destroyed at the end of this statement, so the file is written out
    // and closed before the loader opens it.
    std::ofstream(library(c.name), std::ios::binary) << changed;
    auto loaded = MonitoringModule::open(orvendal() / c.name, 0, kCallback);
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(std::holds_alternative<LibraryError>(loaded.error()));
    EXPECT_NE(loaded.error().to_string().find(c.says), std::string::npos) << loaded.error().to_string();
  }
}

TEST_F(LoadTest, LibrariesAreBoundLazilyWithTheirSymbolsKeptLocal) {
  install_test_module(momo(), "lazy");
  install_test_module(momo(), "twin_a");
  install_test_module(momo(), "twin_b");
  qel_logger::ScopedCapture capture;
  auto store = load_modules(orvendal(), kCallback);
  ASSERT_TRUE(store.ok());
  std::vector<std::string> keys = store->keys;
  // Modules are kept in listing order, which can vary, so the keys are sorted before the
  // comparison.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"korva.lazy", "korva.twin_a", "korva.twin_b"}))
      << "an unresolved symbol in a function never called does not stop the load";
  using Helper = std::int32_t();
  // Both twins export TestModule_Helper, returning 1 and 2, and call it through the symbol table.
  // Were their symbols global, the definition loaded first would serve both and the two calls
  // would return the same number.
  EXPECT_EQ(LoadedTestModule(library("twin_a")).function<Helper>("TestModule_CallHelper")(), 1);
  EXPECT_EQ(LoadedTestModule(library("twin_b")).function<Helper>("TestModule_CallHelper")(), 2)
      << "each module reaches its own helper, not the one of a module loaded before it";
}

TEST_F(LoadTest, PathsInTextsAreQuotedWithEscapes) {
  // The directory holds no library, so loading it fails and its path appears in both the path
  // field and the error text.
  fs::create_directories(orvendal() / "we\"ird\\name");
  qel_logger::ScopedCapture capture;
  auto store = load_modules(orvendal(), kCallback);
  ASSERT_TRUE(store.ok());
  const std::vector<CapturedEvent> events = load_events(capture);
  ASSERT_EQ(events.size(), 3u);
  // In the text, each quote and each backslash of the name gains a backslash before it. The
  // library is named after its directory, so the error text below has the escaped name twice.
  const std::string quoted = "\"" + orvendal().string() + "/we\\\"ird\\\\name\"";
  EXPECT_EQ(events[1].field("path"), quoted);
  EXPECT_TRUE(events[1].field("error")->starts_with("could not load monitoring module at \"" +
                                                    orvendal().string() +
                                                    "/we\\\"ird\\\\name/libwe\\\"ird\\\\name.so\""))
      << *events[1].field("error");
}

TEST_F(LoadTest, ModulePathsNeedAUtf8LastComponent) {
  // In UTF-8 the byte E9 must be followed by two continuation bytes, and here the name ends
  // instead. Linux accepts such names, so the directory can really be created and the failure is
  // due to its name, not its absence.
  const fs::path bad = orvendal() / "caf\xE9";
  fs::create_directories(bad);
  auto loaded = MonitoringModule::open(bad, 0, kCallback);
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(std::holds_alternative<InvalidUnicodePath>(loaded.error()));
  EXPECT_TRUE(
      loaded.error().to_string().starts_with("Invalid unicode in module path: \"" + orvendal().string()))
      << loaded.error().to_string();
}

TEST_F(LoadTest, AModulePathThatIsALibraryFileIsOpenedItself) {
  const fs::path lib = install_test_module(momo(), "good");
  qel_logger::ScopedCapture capture;
  // The path names the .so file itself, so no library name is derived from a directory. The index
  // 4 is arbitrary but not zero, which shows that the argument reaches InitializeModule unchanged.
  auto loaded = MonitoringModule::open(lib, 4, kCallback);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->information.meta_data().name(), "good");
  EXPECT_EQ(LoadedTestModule(lib).initialize_index(), 4u);
  EXPECT_TRUE(capture->contains("Loading module: \"" + lib.string() + "\"", Level::Debug));
  EXPECT_TRUE(capture->contains("Api level: 6", Level::Debug));
}

}  // namespace
}  // namespace korva::momo
