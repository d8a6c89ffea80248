#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "modules/test_modules.h"
#include "momo/load.h"
#include "momo/momo_test_support.h"
#include "qel_logger/subscriber.h"
#include "support/temp_dir.h"

namespace korva::momo {
namespace {

namespace fs = std::filesystem;

// A module directory too large for one read of the directory stream. Every subdirectory must be listed:
// a stream that fails part-way (32-bit builds without large-file support fail with EOVERFLOW on 64-bit
// inode numbers and directory offsets) shows as fewer candidates and a missing module.
TEST(ModuleListing, ListsEveryEntryOfALargeDirectory) {
  korva::testing::TempDir tmp;
  const fs::path momo = tmp.path() / "momo";
  const fs::path orvendal = momo / "orvendal";
  fs::create_directories(orvendal);
  // Files are listed and passed over; every subdirectory is a candidate.
  constexpr int kFiles = 5000;
  constexpr int kEmptyDirectories = 50;
  for (int i = 0; i < kFiles; ++i) std::ofstream(orvendal / ("file-" + std::to_string(i))) << "not a module";
  for (int i = 0; i < kEmptyDirectories; ++i)
    fs::create_directories(orvendal / ("empty-" + std::to_string(i)));
  korva::testing::install_test_module(momo, "good");

  qel_logger::ScopedCapture capture(qel_logger::Level::Info);
  auto store = load_modules(orvendal, testing::kCallback);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_EQ(store->keys, std::vector<std::string>{"korva.good"});
  std::vector<std::string> messages;
  for (const qel_logger::CapturedEvent& event : capture->events()) {
    if (event.level != qel_logger::Level::Warn) messages.push_back(event.message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Loading " + std::to_string(kEmptyDirectories + 1) + " modules...",
                                      "Loaded 1 modules."}));
}

}  // namespace
}  // namespace korva::momo
