// The module lookup of the information requests for subjects that no NATS subscription delivers to the
// module-information handler (too few tokens, an empty module token), and catalogue entries whose index
// has no information message.

#include "probe/info.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace korva::probe {
namespace {

momo::ModuleCatalog catalog() {
  momo::ModuleCatalog c;
  ::momo::ModuleInformationMessage acme;
  acme.set_revision(3);
  c.module_infos.push_back(acme);
  c.index_by_key = {{"acme.ping", 0}, {"acme.", 0}, {"ghost.gone", 1}};
  return c;
}

std::string outcome(const Result<::momo::ModuleInformationMessage, InfoRequestError>& r) {
  return r ? "revision " + std::to_string(r->revision()) : r.error().to_string();
}

TEST(FindMim, TheFifthAndSixthTokensNameTheModule) {
  const struct {
    const char* subject;
    const char* expected;
  } cases[] = {
      {"probe.x.info.modules", "Mim request misses vendor token"},
      {"probe.x.info.modules.acme", "Mim request misses module name token"},
      {"probe.x.info.modules.acme.ping", "revision 3"},
      {"probe.x.info.modules.acme.ping.extra", "revision 3"},
      // A trailing dot gives an empty module name, which is a key like any other.
      {"probe.x.info.modules.acme.", "revision 3"},
      {"probe.x.info.modules.acme.pong", "Mim not found for acme.pong"},
      {"probe.x.info.modules.ACME.ping", "Mim not found for ACME.ping"},
      // A key whose index has no information message is not found.
      {"probe.x.info.modules.ghost.gone", "Mim not found for ghost.gone"},
  };
  const auto c = catalog();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.subject);
    EXPECT_EQ(outcome(find_mim(c, test.subject)), test.expected);
  }
}

TEST(CollectModuleNames, LeavesOutKeysWithoutInformation) {
  EXPECT_EQ(collect_module_names(catalog()),
            (std::map<std::string, std::uint64_t>{{"acme.", 3}, {"acme.ping", 3}}));
}

TEST(SessionProtocolVersion, ARefusedVersionLeavesTheStoredOne) {
  std::optional<std::uint32_t> version = 4;
  for (std::uint32_t refused : {0u, 1u, 2u, 6u, 4294967295u}) {
    const auto r = set_session_protocol_version(version, refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Unsupported session protocol version " + std::to_string(refused));
    EXPECT_EQ(version, 4u);
  }
  EXPECT_EQ(debug_string(*set_session_protocol_version(version, 3)), "{}");
  EXPECT_EQ(version, 3u);
}

}  // namespace
}  // namespace korva::probe
