/*
 * Runs a nats-server child process for tests: it picks a loopback port, writes the configuration,
 * forks, and polls with plain TCP connections until the server answers. pid_ tells whether a child
 * exists (-1 for none), and port_ stays as the constructor left it, so stop() followed by start()
 * comes back at the same address. start() throws with the server's log in the message, and the
 * constructor reads that text to decide whether another port is worth trying.
 */
#include "support/nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace korva::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A completed TCP handshake counts as accepting; no NATS protocol is spoken.
bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

namespace {

// Binds without listening and releases the port at once, so the answer holds only for that moment.
bool can_bind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Ports are drawn below Linux's ephemeral range (32768 and up), so the outgoing connections of tests running
// in parallel cannot take a port between its choice here and the server's bind.
int free_loopback_port() {
  // Seeded once per process, so parallel test processes are unlikely to try the same ports in the
  // same order.
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> candidates(10000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = candidates(random);
    if (can_bind(port)) return port;
  }
  throw std::runtime_error("could not find a free port");
}

NatsServer::NatsServer(NatsServerOptions options) : options_(std::move(options)) {
  // A port the caller asked for gets a single try, and what start() throws goes straight to the
  // caller.
  if (options_.port != 0) {
    port_ = options_.port;
    start();
    return;
  }
  // Another test may still bind the chosen port first; a fresh port is then tried a few times.
  for (int attempt = 1;; ++attempt) {
    port_ = free_loopback_port();
    try {
      start();
      return;
    } catch (const std::runtime_error& e) {
      // A first failure without this text is rethrown at once; the fifth is rethrown whatever it
      // says.
      if (attempt >= 5 || std::string_view(e.what()).find("address already in use") == std::string_view::npos)
        throw;
    }
  }
}

NatsServer::~NatsServer() { stop(); }

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

std::string NatsServer::log() const {
  std::ifstream in(dir() / "server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs at each start and overwrites the old file, which is how a changed extra_config takes
// effect. The stream is closed on return, before the fork, so the child finds a complete file.
void NatsServer::write_config() const {
  std::ofstream out(dir() / "server.conf");
  out << "listen: \"127.0.0.1:" << port_ << "\"\n";
  if (options_.jetstream) out << "jetstream {\n  store_dir: \"" << (dir() / "js").string() << "\"\n}\n";
  out << options_.extra_config << "\n";
}

void NatsServer::start() {
  if (running()) return;
  write_config();
  // Both paths are built before the fork, so the child only hands over finished strings.
  const std::string conf = (dir() / "server.conf").string();
  const std::string log_path = (dir() / "server.log").string();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Appending keeps the output of earlier runs, so after a restart log() shows them all.
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execlp("nats-server", "nats-server", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    int status = 0;
    // Checked before connecting, because a connection alone would also succeed against another
    // process on that port. This also catches a failed exec, which ends the child with 127.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("nats-server exited at start:\n" + log());
    }
    if (accepts_connections(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The destructor does not run when the constructor throws, so the child has to be ended here.
  stop();
  throw std::runtime_error("nats-server did not accept connections in time:\n" + log());
}

void NatsServer::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  // 0 means the child is still running. SIGTERM gets ten seconds to work before SIGKILL follows.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Makes running() false, so a second stop(), such as the destructor's, does nothing.
  pid_ = -1;
  // The port is released once the process is gone; wait so that a restart can bind it again.
  const auto closed_by = Clock::now() + std::chrono::seconds(5);
  while (accepts_connections(port_) && Clock::now() < closed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace korva::testing
