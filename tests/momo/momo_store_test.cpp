/*
 * Checks how a MomoStore, built from module libraries on disk, turns sensor settings into a module
 * to call. The fixture installs test modules in a temporary directory, loads them and keeps the
 * store; lookups then go from the kind in the settings to a key, from the key to an index and from
 * there to the module. To prove which module was reached, the tests run a scan and read the calls
 * recorded by the library itself. Failed lookups, missing capabilities and the catalog are covered
 * on the same store, and a hand-built store covers a bad index.
 */
#include "momo/momo_store.h"

#include <gtest/gtest.h>

#include "modules/test_modules.h"
#include "momo/load.h"
#include "momo/momo_test_support.h"
#include "qel_logger/subscriber.h"
#include "support/temp_dir.h"

namespace korva::momo {
namespace {

using korva::testing::install_test_module;
using korva::testing::LoadedTestModule;

using testing::key_pair;

// Builds settings with a single entry. There are no passwords to decrypt, so the result is
// dereferenced without a check.
SensorSettings kind_settings(const char* key, const char* value) {
  ::zephon::SensorDataMessage data;
  (*data.mutable_settings())[key] = value;
  return std::move(*SensorSettings::decrypt(std::move(data), key_pair()));
}

// A store loaded from korva.good (installed twice, as "alpha" and "twin") and korva.partial.
class MomoStoreTest : public ::testing::Test {
 protected:
  // The three installs must come before load_modules, which reads what is on disk at that moment.
  // A failed ASSERT here keeps the test body from running, so the tests may use store_ without a
  // null check.
  void SetUp() override {
    install_test_module(dir_.path(), "good", "alpha");
    install_test_module(dir_.path(), "good", "twin");
    install_test_module(dir_.path(), "partial");
    auto loaded = load_modules(dir_.path() / "orvendal", testing::kCallback);
    ASSERT_TRUE(loaded.ok());
    store_ = std::make_unique<MomoStore>(std::move(*loaded));
    ASSERT_EQ(store_->keys.size(), 3u);
  }

  // For a key that two modules share, this gives the index of the one loaded later; at() throws
  // for an absent key.
  std::uint64_t index_of(const std::string& key) const { return store_->index_by_key.at(key); }

  korva::testing::TempDir dir_;
  std::unique_ptr<MomoStore> store_;
};

TEST_F(MomoStoreTest, FindsTheModuleNamedBySettings) {
  const SensorSettings settings = kind_settings("sensorkind", "korva.partial.ping");
  auto found = store_->find_module(settings);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->sensor_name, "ping");
  EXPECT_EQ(found->index, index_of("korva.partial"));
  // A matching name and index could still hide a wrong library, so a scan with a recognisable id
  // is run and then looked up in the calls recorded by libpartial.so.
  ASSERT_TRUE(found->module.execute_sensor_scan(77).ok());
  const auto calls = LoadedTestModule(dir_.path() / "orvendal" / "partial" / "libpartial.so").calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, 77u);
}

TEST_F(MomoStoreTest, ADuplicateKeyLeadsToTheModuleLoadedLater) {
  const std::size_t alpha =
      std::find(store_->keys.begin(), store_->keys.end(), "korva.good") - store_->keys.begin();
  // base() of a reverse iterator points one past the element found, hence the extra - 1. With the
  // keys good, good, partial the search from the back stops at position 1, base() is at 2, and
  // twin becomes 1 while alpha is 0.
  const std::size_t twin =
      std::find(store_->keys.rbegin(), store_->keys.rend(), "korva.good").base() - store_->keys.begin() - 1;
  ASSERT_LT(alpha, twin) << "both stay in the key list";
  auto found = store_->find_module(kind_settings("checkkind", "korva.good.reach"));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->index, twin);
  ASSERT_TRUE(found->module.execute_sensor_scan(5).ok());
  // Which library received the call tells the two apart.
  std::size_t received = 0;
  for (const char* name : {"alpha", "twin"}) {
    const auto lib = dir_.path() / "orvendal" / name / ("lib" + std::string(name) + ".so");
    const LoadedTestModule loaded(lib);
    // The variable twin is a position in the key list, not the directory of that name. Either
    // library may have been loaded later, so the one that got the call is identified by the index
    // it was initialised with.
    if (!loaded.calls().empty()) {
      EXPECT_EQ(loaded.initialize_index(), twin) << name;
    }
    received += loaded.calls().size();
  }
  EXPECT_EQ(received, 1u);
}

// The module id is the kind without its last segment: "acme.snmp.ping" is looked up, logged and
// reported as "acme.snmp".
TEST_F(MomoStoreTest, UnknownModuleIsLoggedAndReported) {
  qel_logger::ScopedCapture capture;
  auto found = store_->find_module(kind_settings("sensorkind", "acme.snmp.ping"));
  ASSERT_FALSE(found.ok());
  const auto* unknown = std::get_if<find_module_error::UnknownModule>(&found.error());
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->module_id, "acme.snmp");
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, qel_logger::Level::Warn);
  EXPECT_EQ(events[0].target, "momo::momo_store");
  EXPECT_EQ(events[0].message, "Unexpected settings");
  EXPECT_EQ(events[0].field("namespace"), "acme.snmp");
}

TEST_F(MomoStoreTest, SettingsWithoutKindAreReportedWithACopy) {
  qel_logger::ScopedCapture capture;
  const SensorSettings settings = kind_settings("host", "a");
  auto found = store_->find_module(settings);
  ASSERT_FALSE(found.ok());
  const auto* missing = std::get_if<find_module_error::MissingKind>(&found.error());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->settings.debug(), settings.debug());
  // Unlike an unknown module, settings without a kind are only returned to the caller, with no log
  // line.
  EXPECT_TRUE(capture->events().empty());
}

// The result is what a sensor requires minus what is offered. An empty set means nothing is
// missing, while nullopt means that the sensor or the index does not exist.
TEST_F(MomoStoreTest, RequirementsFollowTheOfferedCapabilities) {
  const std::uint64_t good = index_of("korva.good");
  const CapabilitySet persistent{Capability::PersistentData};
  // Before any capability set: every requirement is missing.
  EXPECT_EQ(store_->requirements(good, "store"), persistent);
  EXPECT_EQ(store_->requirements(good, "ping"), CapabilitySet{});
  EXPECT_EQ(store_->requirements(good, "bare"), CapabilitySet{});
  EXPECT_EQ(store_->requirements(good, "unknown"), std::nullopt);
  // With indexes counted from 0, size() is the first one out of range; the next line tries the
  // largest 64-bit value.
  EXPECT_EQ(store_->requirements(store_->modules.size(), "store"), std::nullopt);
  EXPECT_EQ(store_->requirements(~std::uint64_t{0}, "store"), std::nullopt);

  store_->set_capabilities(persistent);
  EXPECT_EQ(store_->requirements(good, "store"), CapabilitySet{});
  // Setting an empty set brings the missing requirement back, so a new set replaces the earlier
  // one instead of adding to it.
  store_->set_capabilities({});
  EXPECT_EQ(store_->requirements(good, "store"), persistent);
  EXPECT_EQ(store_->required_capabilities[good].at("store"), persistent) << "requirements never change";
}

TEST_F(MomoStoreTest, CatalogAnswersInformationAndRevisions) {
  const ModuleCatalog catalog = store_->catalog();
  auto information = catalog.information("korva.partial");
  ASSERT_TRUE(information.has_value());
  EXPECT_EQ(information->meta_data().name(), "partial");
  EXPECT_EQ(catalog.information("korva.nothing"), std::nullopt);
  // Three modules are loaded but only two revisions come back, because both copies of korva.good
  // share one key.
  EXPECT_EQ(catalog.revisions(),
            (std::map<std::string, std::uint64_t>{{"korva.good", 7}, {"korva.partial", 7}}));
}

// Index 5 is paired with an empty module list, so following it would read past the end. Both
// find_module and the catalog have to check the bound.
TEST(MomoStore, AnIndexBeyondTheModulesIsReportedNotFollowed) {
  KeyIndexMap index_by_key{{"acme.snmp", 5}};
  MomoStore store = MomoStore::build({}, std::move(index_by_key), {}, {});
  auto found = store.find_module(kind_settings("sensorkind", "acme.snmp.ping"));
  ASSERT_FALSE(found.ok());
  const auto* out_of_range = std::get_if<find_module_error::IndexOutOfRange>(&found.error());
  ASSERT_NE(out_of_range, nullptr);
  EXPECT_EQ(out_of_range->index, 5u);
  EXPECT_EQ(store.catalog().information("acme.snmp"), std::nullopt);
}

}  // namespace
}  // namespace korva::momo
