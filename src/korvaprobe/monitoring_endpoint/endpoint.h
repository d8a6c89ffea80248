#pragma once

// The monitoring endpoint: a small local HTTP server with a landing page ("/"), the metrics object as JSON
// ("/v1/metrics") and the interactive API documentation ("/docs" and below), whose Swagger UI files are built
// into the program, so nothing is fetched when the page loads. It only reads the metrics watch channels.
//
//   MonitoringEndpoint endpoint{listen_address(config.endpoint), "Title", "1.0", std::move(watcher)};
//   runtime::spawn(ex, MonitoringEndpoint::run(std::move(endpoint)));
//
// `run` serves until the server fails: a failure to bind logs ERROR "Could not run web server" with the
// fields `error` and `address`, and the task ends; the rest of the probe goes on. There is no graceful stop:
// the server thread is stopped when the task is destroyed with the runtime. A method other than GET on a
// served path is answered 405; an unknown path 404; no request body is ever read. Four threads serve the
// requests and sixteen accepted connections may wait for them; further connections wait in the kernel's
// listen backlog.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "korvaprobe/monitoring_endpoint/config.h"
#include "korvaprobe/monitoring_endpoint/metrics.h"

namespace korva::korvaprobe::monitoring_endpoint {

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  // "127.0.0.1:23562", or "[::1]:23562" for IPv6.
  std::string text() const;
};

// 127.0.0.1 for Localhost, 0.0.0.0 for AllInterfaces, else the configured address; with the port.
SocketAddress listen_address(const Endpoint& endpoint);

struct MonitoringEndpoint {
  SocketAddress address;
  std::string title;
  std::string version;
  metrics::MetricsWatcher watcher;

  static asio::awaitable<void> run(MonitoringEndpoint self);
};

// The fixed pages and the API document, also for tests.
std::string index_page();
nlohmann::ordered_json open_api_document(const std::string& title, const std::string& version);
std::string docs_page(const std::string& title, const nlohmann::ordered_json& document);

}  // namespace korva::korvaprobe::monitoring_endpoint
