/*
 * Runs `init` with complete settings and checks the bytes that reach the console or the log file.
 * Paths and descriptors come from a LoggerEnvironment and a temporary directory, so the results do
 * not depend on the machine's terminal or journal. The returned guard exists only when a file
 * output is configured, and its lifetime decides how long events reach that file.
 */
#include <gtest/gtest.h>

#include "logger_fixture.h"
#include "qel_logger/logger.h"
#include "support/temp_dir.h"

namespace korva::qel_logger {
namespace {

// Each test runs in a process of its own, so `init` may be called here once.
TEST(Init, BuiltInConfigurationGivesConsoleAtInfoWithoutTimeAndNoGuard) {
  korva::testing::TempDir dir;
  testing::CapturedFd out(dir.path() / "stdout");
  LoggerEnvironment environment;
  environment.stdout_fd = out.fd();
  environment.stdout_is_terminal = false;
  // Nothing listens at this path, so no journal output can join the console.
  environment.journal_socket = (dir.path() / "none").string();
  const Config defaults = testing::builtin_logging();

  auto guard = init(defaults, environment);
  EXPECT_FALSE(guard);
  KORVA_INFO("korvaprobe", "Started");
  KORVA_DEBUG("korvaprobe", "Hidden");
  KORVA_ERROR("h2::codec", "Shown at error");
  // Levels are padded on the left to five characters, hence the blank before INFO. The debug line
  // is missing because the console stands at info.
  EXPECT_EQ(out.text(), " INFO " + testing::thread_tag() + " korvaprobe: Started\nERROR " +
                            testing::thread_tag() + " h2::codec: Shown at error\n");
}

TEST(Init, GuardOnlyWithFileOutputAndItsDropClosesTheFile) {
  korva::testing::TempDir dir;
  Config settings = testing::builtin_logging();
  // With the console off, the file is the output under test.
  settings.console.level = LevelFilter::Off;
  settings.file = file::Config{LevelFilter::Info, dir.path().string()};
  LoggerEnvironment environment;
  environment.program_name = "korvaprobe";
  auto guard = init(settings, environment);
  ASSERT_TRUE(guard);
  KORVA_INFO("korvaprobe", "Before the drop");
  // The guard has to go before the file is read. The event logged after it must be harmless and
  // must not appear.
  guard.reset();
  KORVA_INFO("korvaprobe", "After the drop");
  const std::string text = testing::read_file(dir.path() / "korvaprobe_rCURRENT.log");
  EXPECT_NE(text.find("korvaprobe: Before the drop\n"), std::string::npos);
  EXPECT_EQ(text.find("After the drop"), std::string::npos);
}

TEST(InitDeathTest, SecondInitStopsTheProcess) {
  // In this style gtest starts the test binary anew for the child instead of continuing from a
  // fork, which matters when threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process, so neither call to `init` affects the parent.
  EXPECT_DEATH(
      {
        Config settings = testing::builtin_logging();
        settings.console.level = LevelFilter::Off;
        (void)init(settings);
        (void)init(settings);
      },
      "setting default subscriber failed");
}

}  // namespace
}  // namespace korva::qel_logger
