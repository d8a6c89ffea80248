// Loads the documentation page in a headless Chromium and checks that Swagger UI rendered the metrics
// operation from the embedded files alone. The browser runs with the flags that keep it off the network; a
// screenshot of the page is kept in the build tree as an artefact.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "endpoint_support.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace korva::korvaprobe::monitoring_endpoint {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> find_chromium() {
  if (const char* given = std::getenv("KORVA_CHROMIUM"); given && *given) return fs::path(given);
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const fs::path candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

// Runs the command and returns what it wrote to standard output.
std::string run_and_read(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string browser_command(const fs::path& chromium, const fs::path& profile) {
  std::string command = "timeout 120 '" + chromium.string() +
                        "' --headless --disable-gpu --disable-quic --no-first-run"
                        " --disable-background-networking --disable-component-update --disable-sync"
                        " --user-data-dir='" +
                        profile.string() + "'";
  // Chromium refuses to start as root with its sandbox; users of the probe are not root.
  if (::geteuid() == 0) command += " --no-sandbox";
  return command;
}

TEST(DocsPage, SwaggerUiRendersTheMetricsOperationInHeadlessChromium) {
  const auto chromium = find_chromium();
  if (!chromium) GTEST_SKIP() << "no chromium on PATH (scripts/setup installs it)";

  auto [senders, watcher] = testing::make_metrics_channels();
  const int port = korva::testing::free_loopback_port();
  testing::RunningEndpoint running(
      MonitoringEndpoint{SocketAddress{*IpAddress::parse("127.0.0.1"), static_cast<std::uint16_t>(port)},
                         "Vallix Probe for Korva", "3.6.1", std::move(watcher)});
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(testing::get_when_up(client, "/"));

  korva::testing::TempDir profile;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/docs";
  const std::string dom = run_and_read(browser_command(*chromium, profile.path()) +
                                       " --virtual-time-budget=15000 --dump-dom '" + url + "' 2>/dev/null");
  EXPECT_NE(dom.find("swagger-ui"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("opblock-summary-path"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("/v1/metrics"), std::string::npos);
  EXPECT_NE(dom.find("Provides all metrics of the application."), std::string::npos);
  EXPECT_NE(dom.find("Vallix Probe for Korva"), std::string::npos);

  const fs::path artefacts = fs::path(KORVA_BUILD_DIR) / "test-artifacts";
  fs::create_directories(artefacts);
  const fs::path shot = artefacts / "docs-page.png";
  fs::remove(shot);
  run_and_read(browser_command(*chromium, profile.path()) +
               " --virtual-time-budget=15000 --window-size=1280,1000 --screenshot='" + shot.string() + "' '" +
               url + "' 2>/dev/null");
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 10'000u);
}

}  // namespace
}  // namespace korva::korvaprobe::monitoring_endpoint
