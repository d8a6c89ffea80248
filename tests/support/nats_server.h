#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>

#include "support/temp_dir.h"

namespace korva::testing {

// A port on 127.0.0.1 that was free a moment ago (bound with port 0, then released).
int free_loopback_port();

struct NatsServerOptions {
  bool jetstream = true;
  // Appended to the generated server configuration (authorization blocks, tls blocks, ...).
  std::string extra_config;
  // 0 picks a free port.
  int port = 0;
};

// A real nats-server process on a loopback port with its store in a temporary directory. The constructor
// starts it and waits until it accepts connections; the destructor stops it by its pid. stop() and start()
// restart it on the same port, for reconnection tests.
class NatsServer {
 public:
  explicit NatsServer(NatsServerOptions options = {});
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  void start();
  void stop();
  // Replaces the appended configuration; takes effect at the next start().
  void set_extra_config(std::string extra_config) { options_.extra_config = std::move(extra_config); }
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  // "nats://127.0.0.1:<port>"
  std::string url() const;
  const std::filesystem::path& dir() const { return dir_.path(); }
  // What the server wrote to standard output and error so far.
  std::string log() const;

 private:
  void write_config() const;

  NatsServerOptions options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace korva::testing
