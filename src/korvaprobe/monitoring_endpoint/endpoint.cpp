#include "korvaprobe/monitoring_endpoint/endpoint.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "korvaprobe/monitoring_endpoint/docs_assets.h"
#include "qel_logger/event.h"
#include "runtime/channel.h"

namespace korva::korvaprobe::monitoring_endpoint {
namespace {

constexpr const char* kTarget = "korvaprobe::monitoring_endpoint";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kMetricsPath = "/v1/metrics";
// Request handling threads: the endpoint serves an operator or a scraper, not a crowd.
constexpr std::size_t kServerThreads = 4;
// Accepted connections waiting for a request thread.
constexpr std::size_t kQueuedConnections = 16;
// How long a stop lets requests under way finish before it ends their connections.
constexpr std::chrono::seconds kStopGrace{1};

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool served_path(const std::string& path) {
  return path == "/" || path == kMetricsPath || path == "/docs" || path.rfind("/docs/", 0) == 0;
}

// The request threads and a bounded queue of accepted connections. When the queue is full, enqueue waits for
// room, which holds back cpp-httplib's accept loop: further connections then wait in the kernel's listen
// backlog, where they take no descriptor of the process, instead of each holding one in the queue of
// cpp-httplib's own pool, which has no bound (idle connections that a peer merely keeps open would then pile
// up by the thousand, each waiting its turn for a thread and its read time-out). Once the server is being
// stopped the wait ends: connections taken then are closed at once by cpp-httplib.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(std::size_t threads, std::size_t capacity, std::shared_ptr<const std::atomic<bool>> stopping)
      : capacity_(capacity), stopping_(std::move(stopping)) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;
  ~BoundedPool() override = default;

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    while (jobs_.size() >= capacity_ && !stopping_->load(std::memory_order_acquire)) {
      room_.wait_for(lock, std::chrono::milliseconds(50));
    }
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }

  void shutdown() override {
    {
      const std::lock_guard lock(mutex_);
      shut_down_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty() || shut_down_; });
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      fn();
    }
  }

  const std::size_t capacity_;
  const std::shared_ptr<const std::atomic<bool>> stopping_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  bool shut_down_ = false;
  std::vector<std::thread> threads_;
};

// Ends both directions of every connection of this process accepted on `port` (its local port: the
// listening socket has it, and no outgoing connection gets a port a listener holds). The descriptors stay
// open for their request threads, which then see the end and close them.
void shut_down_connections_on(std::uint16_t port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    const int socket = static_cast<int>(fd);
    struct stat status {};
    if (::fstat(socket, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    std::uint16_t local_port = 0;
    if (local.ss_family == AF_INET) {
      local_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    } else if (local.ss_family == AF_INET6) {
      local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    } else {
      continue;
    }
    sockaddr_storage peer{};
    length = sizeof peer;
    if (local_port != port || ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
      continue;
    ::shutdown(socket, SHUT_RDWR);
  }
  ::closedir(fds);
}

// Stops the server and joins its thread when the task ends or is destroyed with the runtime. httplib's stop()
// does nothing until the thread has begun to listen (a task destroyed right after it started the thread, as
// at an early stop, would then wait for ever on a thread blocked in accept), so it is repeated until the
// thread is done. The thread is done once its request threads are: a request still being read or answered
// gets a little while to finish, then its connection is ended, since a peer that sends a byte now and then
// would otherwise hold the stop for as long as it likes (each byte renews the read time-out).
struct ServerGuard {
  std::shared_ptr<httplib::Server> server;
  std::uint16_t port = 0;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> thread_done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  ~ServerGuard() {
    if (!thread.joinable()) return;
    stopping->store(true, std::memory_order_release);
    const auto grace_ends = std::chrono::steady_clock::now() + kStopGrace;
    auto next_shutdown = grace_ends;
    for (;;) {
      server->stop();
      if (thread_done->load(std::memory_order_acquire)) break;
      if (const auto now = std::chrono::steady_clock::now(); now >= next_shutdown) {
        shut_down_connections_on(port);
        next_shutdown = now + std::chrono::milliseconds(100);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread.join();
  }
};

void add_routes(httplib::Server& server, std::shared_ptr<const metrics::MetricsWatcher> watcher,
                std::shared_ptr<const std::string> docs) {
  // cpp-httplib answers an unknown method on a known path with 404; the endpoint promises 405. Every method
  // but GET and HEAD is answered here, before routing: there cpp-httplib would read the request's body into
  // memory without a limit, inflating it first when it is compressed.
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "GET" || request.method == "HEAD")
      return httplib::Server::HandlerResponse::Unhandled;
    if (served_path(request.path)) {
      response.status = 405;
      response.set_header("Allow", "GET");
    } else {
      response.status = 404;
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(index_page(), kHtml);
  });
  server.Get(kMetricsPath, [watcher](const httplib::Request&, httplib::Response& response) {
    response.set_content(watcher->read().to_json().dump(), kJson);
  });
  server.Get("/docs/swagger-ui-bundle.js", [](const httplib::Request&, httplib::Response& response) {
    const std::string_view js = swagger_ui_bundle_js();
    response.set_content(js.data(), js.size(), "application/javascript; charset=utf-8");
  });
  server.Get("/docs/swagger-ui.css", [](const httplib::Request&, httplib::Response& response) {
    const std::string_view css = swagger_ui_css();
    response.set_content(css.data(), css.size(), "text/css; charset=utf-8");
  });
  server.Get(R"(/docs(/.*)?)", [docs](const httplib::Request&, httplib::Response& response) {
    response.set_content(*docs, kHtml);
  });
}

}  // namespace

std::string SocketAddress::text() const {
  const std::string host = ip.v6 ? "[" + ip.text() + "]" : ip.text();
  return host + ":" + std::to_string(port);
}

SocketAddress listen_address(const Endpoint& endpoint) {
  SocketAddress address;
  address.port = endpoint.port;
  switch (endpoint.interface.kind) {
    case NetworkInterface::Kind::Localhost:
      address.ip = *IpAddress::parse("127.0.0.1");
      break;
    case NetworkInterface::Kind::AllInterfaces:
      address.ip = *IpAddress::parse("0.0.0.0");
      break;
    case NetworkInterface::Kind::Custom:
      address.ip = endpoint.interface.address;
      break;
  }
  return address;
}

std::string index_page() {
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<title>Orvendal Korva Vallix Probe</title>\n"
         "<script>window.onload = function () { document.getElementsByTagName('button')[0].focus(); "
         "};</script>\n"
         "</head>\n"
         "<body>\n"
         "<button type=\"button\" id=\"swagger_button\" tabindex=\"1\" onclick=\"location.href='/docs'\">"
         "Swagger API Docs</button>\n"
         "<button type=\"button\" tabindex=\"2\" onclick=\"location.href='/v1/metrics'\">Raw "
         "Metrics</button>\n"
         "</body>\n"
         "</html>\n";
}

nlohmann::ordered_json open_api_document(const std::string& title, const std::string& version) {
  metrics::OpenApiRegistry registry;
  metrics::Metrics::register_schemas(registry);

  nlohmann::ordered_json response;
  response["description"] = "";
  response["content"][kJson]["schema"] = {{"$ref", "#/components/schemas/Metrics"}};
  nlohmann::ordered_json operation;
  operation["tags"] = {"Metrics"};
  operation["summary"] = "Provides all metrics of the application.";
  operation["responses"]["200"] = std::move(response);

  nlohmann::ordered_json document;
  document["openapi"] = "3.0.0";
  document["info"] = {{"title", title}, {"version", version}};
  document["tags"] = nlohmann::ordered_json::array(
      {{{"name", "Metrics"},
        {"description",
         "Endpoint definitions that provide metrics about the application and system state."}}});
  document["paths"][kMetricsPath]["get"] = std::move(operation);
  document["components"]["schemas"] = registry.schemas();
  return document;
}

std::string docs_page(const std::string& title, const nlohmann::ordered_json& document) {
  // The document is a script literal: "</" must not end the script element early.
  std::string spec = document.dump();
  for (std::size_t at = spec.find("</"); at != std::string::npos; at = spec.find("</", at + 3)) {
    spec.replace(at, 2, "<\\/");
  }
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<title>" +
         html_escape(title) +
         "</title>\n"
         "<link rel=\"stylesheet\" href=\"/docs/swagger-ui.css\">\n"
         "</head>\n"
         "<body>\n"
         "<div id=\"swagger-ui\"></div>\n"
         "<script src=\"/docs/swagger-ui-bundle.js\"></script>\n"
         "<script>\n"
         "window.onload = function () {\n"
         "  window.ui = SwaggerUIBundle({spec: " +
         spec +
         ", dom_id: '#swagger-ui', deepLinking: true, validatorUrl: null,\n"
         "    presets: [SwaggerUIBundle.presets.apis], layout: 'BaseLayout'});\n"
         "};\n"
         "</script>\n"
         "</body>\n"
         "</html>\n";
}

asio::awaitable<void> MonitoringEndpoint::run(MonitoringEndpoint self) {
  auto docs =
      std::make_shared<const std::string>(docs_page(self.title, open_api_document(self.title, self.version)));
  auto watcher = std::make_shared<const metrics::MetricsWatcher>(std::move(self.watcher));
  const std::string address = self.address.text();

  ServerGuard guard{std::make_shared<httplib::Server>(), self.address.port, {}};
  httplib::Server& server = *guard.server;
  server.new_task_queue = [stopping = guard.stopping] {
    return new BoundedPool(kServerThreads, kQueuedConnections, stopping);
  };
  // SO_REUSEADDR only: SO_REUSEPORT would let a second probe share the port unnoticed.
  server.set_socket_options([](socket_t socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  add_routes(server, std::move(watcher), std::move(docs));

  errno = 0;
  if (!server.bind_to_port(self.address.ip.text(), self.address.port)) {
    const int error = errno;
    const std::string text = error != 0 ? std::strerror(error) : "the address could not be bound";
    KORVA_ERROR(kTarget, "Could not run web server", {"error", text}, {"address", address});
    co_return;
  }

  auto [done_tx, done_rx] = runtime::make_channel<bool>(1);
  guard.thread = std::thread([&server, done = std::move(done_tx), thread_done = guard.thread_done]() mutable {
    const bool stopped_cleanly = server.listen_after_bind();
    (void)done.try_send(stopped_cleanly);
    thread_done->store(true, std::memory_order_release);
  });
  const auto outcome = co_await done_rx.recv();
  if (outcome && !*outcome) {
    KORVA_ERROR(kTarget, "Could not run web server",
                {"error", std::string("the server stopped with an error")}, {"address", address});
  }
}

}  // namespace korva::korvaprobe::monitoring_endpoint
