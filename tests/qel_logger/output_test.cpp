/*
 * Checks the text that the console and file outputs produce, byte for byte where possible. Fixture
 * supplies captured descriptors, an empty environment and a fixed clock; a test adjusts the
 * built-in settings, builds layers, logs while an InstalledLayers object is alive and then reads
 * the results back. Tests that read log files reset the guard first, which ends the file output.
 * The RotatingFile tests mostly drive the writer directly, with sizes small enough to count
 * rotations by hand.
 */
#include <gtest/gtest.h>

#include <thread>

#include "logger_fixture.h"
#include "qel_logger/logger.h"
#include "qel_logger/span.h"
#include "support/temp_dir.h"

namespace korva::qel_logger {
namespace {

using korva::testing::TempDir;
using testing::CapturedFd;
using testing::InstalledLayers;
using testing::read_file;

// The member order matters: the captured files are created inside dir, so dir has to be built
// first, and it is destroyed last. Tests declare their layers after the fixture, so the layers go
// before the descriptors they write to are closed.
struct Fixture {
  TempDir dir;
  CapturedFd out{dir.path() / "stdout"};
  CapturedFd err{dir.path() / "stderr"};
  LoggerEnvironment environment;

  Fixture() {
    environment.stdout_fd = out.fd();
    environment.stderr_fd = err.fd();
    environment.stdout_is_terminal = false;
    // An empty lookup keeps variables of the machine running the tests, such as NO_COLOR or CI,
    // from changing the result.
    environment.env = testing::env_of({});
    environment.clock = testing::fixed_clock();
    environment.program_name = "korvaprobe";
    // A path inside the temporary directory where no socket exists, so no test can reach the real
    // journal of the machine.
    environment.journal_socket = (dir.path() / "no-journal").string();
  }
};

// Gives up to six records: enter, event and exit of an info span, then one each at debug, warn and
// trace. With an output at debug the first five are written and the trace record is dropped.
void log_sample() {
  {
    auto span = KORVA_INFO_SPAN("probe::job", "on_create_job_request", {"job_id", 5});
    // Entering writes the "enter" line, and the end of this block writes "exit", before the
    // records without a span follow.
    auto entered = span.enter();
    KORVA_INFO("probe::job", "Job created", {"sensor", "ping"}, {"interval", 60});
  }
  KORVA_DEBUG("momo::load", "Loaded module");
  KORVA_WARN("korvaprobe::nats", "Disconnected");
  KORVA_TRACE("momo::load", "Tick");
}

TEST(ConsoleOutput, WritesTheLineLayoutWithoutTime) {
  Fixture f;
  Config settings = testing::builtin_logging();
  settings.console.level = LevelFilter::Debug;
  Layers layers = build_layers(settings, f.environment);
  EXPECT_FALSE(layers.guard) << "console alone needs no guard";
  {
    InstalledLayers installed(layers);
    log_sample();
  }
  // The tag is taken on the test's own thread, the one that logged, because the number in it
  // belongs to the calling thread.
  const std::string t = testing::thread_tag();
  // Levels are right-aligned to five characters, hence " INFO" but "DEBUG". Span lines put the
  // span and its fields before the target, while event fields follow the message.
  EXPECT_EQ(f.out.text(),
            " INFO " + t + " on_create_job_request{job_id=5}: probe::job: enter\n" + " INFO " + t +
                " on_create_job_request{job_id=5}: probe::job: Job created sensor=ping interval=60\n" +
                " INFO " + t + " on_create_job_request{job_id=5}: probe::job: exit\n" + "DEBUG " + t +
                " momo::load: Loaded module\n" + " WARN " + t + " korvaprobe::nats: Disconnected\n");
  EXPECT_EQ(f.err.text(), "");
}

TEST(ConsoleOutput, WritesTimestampsUnlessWithoutTime) {
  Fixture f;
  Config settings = testing::builtin_logging();
  // The built-in settings leave the time out. Switched on, it comes from the fixed clock, so the
  // whole line can be compared.
  settings.console.without_time = false;
  Layers layers = build_layers(settings, f.environment);
  {
    InstalledLayers installed(layers);
    KORVA_ERROR("korvaprobe", "Failed", {"error", "boom"});
  }
  EXPECT_EQ(f.out.text(), "2026-01-02T03:04:05.123456Z ERROR " + testing::thread_tag() +
                              " korvaprobe: Failed error=boom\n");
}

// With level off no output is built at all, as opposed to one that discards each record.
TEST(ConsoleOutput, LevelOffWritesNothing) {
  Fixture f;
  Config settings = testing::builtin_logging();
  settings.console.level = LevelFilter::Off;
  Layers layers = build_layers(settings, f.environment);
  EXPECT_TRUE(layers.outputs.empty());
}

// Tests the decision as a table first, then once more through a real console output, so that the
// connection between the two is covered as well.
TEST(ConsoleOutput, ColoursFollowDetectionAndNoColor) {
  struct Case {
    std::map<std::string, std::string> env;
    bool terminal;
    bool colour;
  };
  // Forcing is looked at first and beats both NO_COLOR and the missing terminal. Otherwise
  // NO_COLOR, a missing terminal or TERM=dumb turns colour off. The last two rows show that a
  // terminal with neither TERM nor CI stays plain, while CI alone is enough.
  const Case cases[] = {
      {{{"TERM", "xterm-256color"}}, true, true},
      {{{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, true, false},
      {{{"TERM", "xterm-256color"}}, false, false},  // not a terminal
      {{{"TERM", "dumb"}}, true, false},
      {{{"FORCE_COLOR", "1"}, {"NO_COLOR", "1"}}, false, true},  // forcing wins
      {{{"FORCE_COLOR", "0"}, {"TERM", "xterm"}}, true, true},   // not forced: detected as usual
      {{{"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"TERM", "xterm"}, {"IGNORE_IS_TERMINAL", "1"}}, false, true},
      {{{"CI", "true"}}, true, true},
      {{}, true, false},
  };
  for (const Case& c : cases) {
    // c refers to an element of the array, so the pointer difference in the message is the row
    // number.
    EXPECT_EQ(detect_colour(testing::env_of(c.env), c.terminal), c.colour)
        << "case " << (&c - cases) << " terminal=" << c.terminal;
  }

  // Through the console output itself, on a terminal with NO_COLOR set and not set.
  for (bool no_color : {true, false}) {
    Fixture f;
    std::map<std::string, std::string> env{{"TERM", "xterm-256color"}};
    if (no_color) env["NO_COLOR"] = "1";
    f.environment.env = testing::env_of(env);
    f.environment.stdout_is_terminal = true;
    Layers layers = build_layers(testing::builtin_logging(), f.environment);
    {
      InstalledLayers installed(layers);
      KORVA_INFO("korvaprobe", "Coloured?");
    }
    // A coloured line must start with an escape sequence, so position 0 is expected; with NO_COLOR
    // there must be none anywhere.
    EXPECT_EQ(f.out.text().find("\x1b["), no_color ? std::string::npos : 0u) << f.out.text();
  }
}

// A record must pass the global filter and then the output's own level; neither can bring back
// what the other has dropped.
TEST(GlobalFilter, NarrowsEveryOutputAndOutputLevelsNarrowFurther) {
  Fixture f;
  Config settings = testing::builtin_logging();
  settings.console.level = LevelFilter::Warn;
  settings.global_filter = "warn,probe::job=info";
  settings.file = file::Config{LevelFilter::Trace, (f.dir.path() / "logs").string()};
  Layers layers = build_layers(settings, f.environment);
  ASSERT_TRUE(layers.guard);
  {
    InstalledLayers installed(layers);
    // Traced through "warn,probe::job=info": "job info" passes the filter but not the console's
    // warn level, so it reaches the file alone. "other info" fails the general warn rule. "other
    // warning" reaches both outputs. "job debug" lies below info for its target and is dropped,
    // although the file accepts trace.
    KORVA_INFO("probe::job", "job info");
    KORVA_INFO("probe::info", "other info");
    KORVA_WARN("probe::info", "other warning");
    KORVA_DEBUG("probe::job", "job debug");
  }
  layers.guard.reset();
  const std::string t = testing::thread_tag();
  EXPECT_EQ(f.out.text(), " WARN " + t + " probe::info: other warning\n");
  EXPECT_EQ(read_file(f.dir.path() / "logs" / "korvaprobe_rCURRENT.log"),
            "2026-01-02T03:04:05.123456Z  INFO probe::job: job info\n"
            "2026-01-02T03:04:05.123456Z  WARN probe::info: other warning\n");
}

// Same layout as on the console, but with a time and without the thread tag. Neither "a" nor "b"
// exists beforehand, so the output has to create nested directories.
TEST(FileOutput, WritesTimestampedLinesWithSpansAndNoThreadId) {
  Fixture f;
  Config settings = testing::builtin_logging();
  settings.console.level = LevelFilter::Off;
  settings.file = file::Config{LevelFilter::Debug, (f.dir.path() / "a" / "b").string()};
  Layers layers = build_layers(settings, f.environment);
  ASSERT_TRUE(layers.guard);
  {
    InstalledLayers installed(layers);
    log_sample();
  }
  layers.guard.reset();
  const std::string ts = "2026-01-02T03:04:05.123456Z ";
  EXPECT_EQ(read_file(f.dir.path() / "a" / "b" / "korvaprobe_rCURRENT.log"),
            ts + " INFO on_create_job_request{job_id=5}: probe::job: enter\n" + ts +
                " INFO on_create_job_request{job_id=5}: probe::job: Job created sensor=ping interval=60\n" +
                ts + " INFO on_create_job_request{job_id=5}: probe::job: exit\n" + ts +
                "DEBUG momo::load: Loaded module\n" + ts + " WARN korvaprobe::nats: Disconnected\n");
}

// A file output that is off must leave no trace: no directory and no guard, while the console
// stays at its built-in level.
TEST(FileOutput, LevelOffCreatesNoFiles) {
  Fixture f;
  Config settings = testing::builtin_logging();
  settings.file = file::Config{LevelFilter::Off, (f.dir.path() / "logs").string()};
  Layers layers = build_layers(settings, f.environment);
  EXPECT_FALSE(layers.guard);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "logs"));
}

TEST(FileOutput, DirectoryThatCannotBeCreatedIsReportedOnceAndLoggingGoesOn) {
  Fixture f;
  // A regular file as a path component makes creating the directory fail whatever the user's
  // rights, so the test also works when run as root.
  std::ofstream(f.dir.path() / "plain-file") << "x";
  Config settings = testing::builtin_logging();
  settings.console.level = LevelFilter::Info;
  settings.file = file::Config{LevelFilter::Info, (f.dir.path() / "plain-file" / "logs").string()};
  Layers layers = build_layers(settings, f.environment);
  EXPECT_FALSE(layers.guard);
  ASSERT_EQ(layers.outputs.size(), 1u) << "the console remains";
  {
    InstalledLayers installed(layers);
    // Two records are logged so that a message repeated per record would show up in the line count
    // of standard error below.
    KORVA_INFO("korvaprobe", "still logging");
    KORVA_INFO("korvaprobe", "and again");
  }
  const std::string err = f.err.text();
  const std::string first = "Failed to create log files: ";
  ASSERT_EQ(err.rfind(first, 0), 0u) << err;
  EXPECT_NE(err.find("plain-file"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\nLog-to-file is turned off\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_NE(f.out.text().find("korvaprobe: and again"), std::string::npos);
}

// Rotation comes after a write, so a file can exceed the limit by part of one line and no line is
// split between files.
TEST(RotatingFile, RotatesAfterTheWriteThatPassesMaxSizeAndKeepsTheNewest) {
  TempDir dir;
  // A limit of 100 bytes, and two rotated files kept beside the current one.
  auto writer = RotatingFileWriter::open({dir.path(), "korvaprobe", "log", 100, 2});
  ASSERT_TRUE(writer) << writer.error();
  const auto current = dir.path() / "korvaprobe_rCURRENT.log";
  auto rotated = [&](int i) {
    char name[64];
    std::snprintf(name, sizeof name, "korvaprobe_r%05d.log", i);
    return dir.path() / name;
  };
  auto line = [](int i) { return std::string(59, static_cast<char>('a' + i)) + "\n"; };  // 60 bytes

  (*writer)->write_line(line(0));
  EXPECT_FALSE(std::filesystem::exists(rotated(0))) << "60 bytes do not pass 100";
  (*writer)->write_line(line(1));
  // 60 + 60 = 120 bytes pass the limit: both lines move to index 0 and the current file starts
  // again empty.
  ASSERT_TRUE(std::filesystem::exists(rotated(0))) << "the write that passes 100 bytes rotates";
  EXPECT_EQ(read_file(rotated(0)), line(0) + line(1));
  EXPECT_EQ(read_file(current), "");

  for (int i = 2; i < 10; ++i) (*writer)->write_line(line(i));  // four more rotations
  (*writer)->shutdown();

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order. Comparing the full list also shows that older files
  // are gone and nothing else was left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"korvaprobe_r00003.log", "korvaprobe_r00004.log",
                                             "korvaprobe_rCURRENT.log"}));
  EXPECT_EQ(read_file(rotated(4)), line(8) + line(9));
  (*writer)->write_line("after shutdown\n");
  // The last rotation left this file empty, and a line written after shutdown is dropped without
  // being stored.
  EXPECT_EQ(read_file(current), "");
}

// The 90 bytes already in the current file count towards the limit: 90 + 20 = 110 passes 100, so
// the first write rotates. The new index is 7 + 1 = 8, even though 0 to 6 are free.
TEST(RotatingFile, NextIndexFollowsTheHighestPresentAndCurrentFileIsContinued) {
  TempDir dir;
  std::ofstream(dir.path() / "korvaprobe_r00007.log") << "old\n";
  std::ofstream(dir.path() / "korvaprobe_rCURRENT.log") << std::string(90, 'x');
  auto writer = RotatingFileWriter::open({dir.path(), "korvaprobe", "log", 100, 5});
  ASSERT_TRUE(writer) << writer.error();
  (*writer)->write_line(std::string(19, 'y') + "\n");
  (*writer)->shutdown();
  EXPECT_EQ(read_file(dir.path() / "korvaprobe_r00008.log"),
            std::string(90, 'x') + std::string(19, 'y') + "\n");
  EXPECT_EQ(read_file(dir.path() / "korvaprobe_r00007.log"), "old\n");
}

TEST(RotatingFile, StrayNamesNeitherStopLoggingNorWrapTheIndex) {
  Fixture f;
  const auto logs = f.dir.path() / "logs";
  std::filesystem::create_directories(logs);
  // An index beyond 64 bits is no rotated file; the highest 32-bit index must not wrap to 0.
  std::ofstream(logs / "korvaprobe_r99999999999999999999999.log") << "stray\n";
  std::ofstream(logs / "korvaprobe_r4294967295.log") << "old\n";
  Config settings = testing::builtin_logging();
  settings.console.level = LevelFilter::Off;
  // With a limit of 10 bytes each log line passes it alone, so each of the two records ends up in
  // a rotated file of its own.
  settings.file = file::Config{LevelFilter::Info, logs.string(), ByteSize{10}, 5};
  Layers layers = build_layers(settings, f.environment);
  ASSERT_TRUE(layers.guard);
  {
    InstalledLayers installed(layers);
    EXPECT_NO_THROW(KORVA_INFO("korvaprobe", "first"));
    EXPECT_NO_THROW(KORVA_INFO("korvaprobe", "second"));
  }
  layers.guard.reset();
  // 4294967295 is the highest 32-bit value, so the next indexes need a wider type: 4294967296 and
  // 4294967297. A wrapped index would have produced korvaprobe_r00000.log, which is checked last.
  EXPECT_NE(read_file(logs / "korvaprobe_r4294967296.log").find("first"), std::string::npos);
  EXPECT_NE(read_file(logs / "korvaprobe_r4294967297.log").find("second"), std::string::npos);
  EXPECT_EQ(read_file(logs / "korvaprobe_r4294967295.log"), "old\n");
  EXPECT_EQ(read_file(logs / "korvaprobe_r99999999999999999999999.log"), "stray\n");
  EXPECT_FALSE(std::filesystem::exists(logs / "korvaprobe_r00000.log"));
}

TEST(TextOutput, EnclosingSpansAreWrittenOutermostFirst) {
  Fixture f;
  Config settings = testing::builtin_logging();
  Layers layers = build_layers(settings, f.environment);
  {
    InstalledLayers installed(layers);
    auto outer = KORVA_INFO_SPAN("probe", "outer", {"a", 1});
    auto outer_entered = outer.enter();
    // Created while the outer span is entered, which makes the outer one its parent; the line then
    // joins both with a colon.
    auto inner = KORVA_INFO_SPAN("probe", "inner", {"b", 2});
    auto inner_entered = inner.enter();
    KORVA_INFO("probe::job", "nested");
  }
  EXPECT_NE(f.out.text().find(" outer{a=1}:inner{b=2}: probe::job: nested\n"), std::string::npos)
      << f.out.text();
}

// A message must not be able to start a line of its own or send control sequences to a terminal,
// so control characters are written as visible escapes.
TEST(TextOutput, ControlCharactersOfMessagesAndStringFieldsAreEscaped) {
  Fixture f;
  Config settings = testing::builtin_logging();
  settings.file = file::Config{LevelFilter::Info, (f.dir.path() / "logs").string()};
  Layers layers = build_layers(settings, f.environment);
  {
    InstalledLayers installed(layers);
    auto span = KORVA_INFO_SPAN("probe", "job", {"name", std::string("a\rb")});
    auto entered = span.enter();
    // The message carries a line break with a forged record behind it, an escape sequence, DEL,
    // and the bytes c2 9b, the UTF-8 form of the control character U+009B.
    KORVA_INFO("korvaprobe::callback::momo_logging",
               "acme/runtime INFO: done\n INFO korvaprobe: forged\x1b[2J\x7f\xc2\x9b",
               {"path", "dir\nname\t1"}, {"count", 3});
  }
  layers.guard.reset();
  const std::string expected =
      "job{name=a\\rb}: korvaprobe::callback::momo_logging: acme/runtime INFO: done\\n INFO korvaprobe: "
      "forged\\u{1b}[2J\\u{7f}\\u{9b} path=dir\\nname\\t1 count=3\n";
  const std::string console = f.out.text();
  const std::string file = read_file(f.dir.path() / "logs" / "korvaprobe_rCURRENT.log");
  EXPECT_NE(console.find(expected), std::string::npos) << console;
  EXPECT_NE(file.find(expected), std::string::npos) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3) << "enter, the event and exit: one line each";
}

// Length and letter of each payload are tied together, so a line torn or mixed with another
// thread's no longer fits.
TEST(TextOutput, LinesOfManyThreadsNeverInterleave) {
  Fixture f;
  Config settings = testing::builtin_logging();
  Layers layers = build_layers(settings, f.environment);
  {
    InstalledLayers installed(layers);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([t] {
        // Thread t writes 300 + t copies of one letter: thread 0 writes 300 times "a", thread 5
        // writes 305 times "f".
        const std::string payload(300 + t, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) KORVA_INFO("korvaprobe", "line", {"payload", payload});
      });
    }
    // Joined inside the block, so that no thread is still logging when the layers are uninstalled.
    for (auto& th : threads) th.join();
  }
  std::istringstream lines(f.out.text());
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) {
    const auto eq = l.find("payload=");
    ASSERT_NE(eq, std::string::npos) << l;
    // Skips the eight characters of "payload="; the field is last, so the rest of the line is the
    // payload. Its first letter gives the length to expect: "c" means 300 + 2 = 302.
    const std::string payload = l.substr(eq + 8);
    ASSERT_EQ(payload.size(), 300u + static_cast<unsigned>(payload[0] - 'a')) << l;
    ASSERT_EQ(payload.find_first_not_of(payload[0]), std::string::npos) << l;
  }
  // The total shows that no line was lost, which the checks on single lines cannot.
  EXPECT_EQ(count, 6 * 200);
}

}  // namespace
}  // namespace korva::qel_logger
