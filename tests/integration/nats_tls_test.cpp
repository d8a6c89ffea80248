/*
 * Checks which servers the NATS client accepts over TLS, using real servers and freshly made
 * certificates. Each row of a table picks the server's certificate, the URL scheme, the configured
 * CA file and the CA in SSL_CERT_FILE. The loop starts a server and a client per row and expects
 * either a Connected event or a ClientError without a later connection. The Certificates object
 * has to outlive the loop, because its files are passed on by path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "korvaprobe/nats/client.h"
#include "nats_client_support.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace korva::korvaprobe::nats {
namespace {

using korva::testing::EventLog;
using korva::testing::NatsServer;
using korva::testing::NatsServerOptions;
using korva::testing::TempDir;

// ASSERT leaves only this function, so a failed openssl call is recorded and the caller carries on
// with its next step. The command goes through the shell unquoted, so paths in it must not contain
// spaces.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Two certificate authorities and server certificates made with the openssl command line.
class Certificates {
 public:
  Certificates() {
    // The CAs come first because make_server signs with the key and certificate files that make_ca
    // writes. The otherhost certificate is also signed by ca1, so only its host name can be the
    // reason for a refusal.
    make_ca("ca1");
    make_ca("ca2");
    make_server("server1", "ca1", "DNS:localhost");
    make_server("server2", "ca2", "DNS:localhost");
    make_server("otherhost", "ca1", "DNS:other.example");
  }
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }
  std::string server_config(const std::string& server) const {
    return "tls { cert_file: \"" + file(server + ".pem").string() + "\", key_file: \"" +
           file(server + ".key").string() + "\" }";
  }

 private:
  void make_ca(const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
        name + " -keyout " + file(name + ".key").string() + " -out " + file(name + ".pem").string());
  }
  void make_server(const std::string& name, const std::string& ca, const std::string& san) {
    // By default openssl x509 -req does not take over extensions from the request, so the host
    // name is passed in this separate file. The temporary stream closes at the end of the
    // statement, so the file is complete before openssl reads it.
    std::ofstream(file(name + ".ext")) << "subjectAltName=" << san << "\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
        " -keyout " + file(name + ".key").string() + " -out " + file(name + ".csr").string());
    run("openssl x509 -req -days 2 -in " + file(name + ".csr").string() + " -CA " +
        file(ca + ".pem").string() + " -CAkey " + file(ca + ".key").string() + " -CAcreateserial -extfile " +
        file(name + ".ext").string() + " -out " + file(name + ".pem").string());
  }
  TempDir dir_;
};

// One row of the table. The server field is a base name such as server1, while ca_file and
// system_store are full file names such as ca1.pem.
struct TlsCase {
  std::string name;
  std::string server;  // certificate the server presents; empty: a plain server
  std::string scheme;
  std::string ca_file;       // empty: no CA file configured
  std::string system_store;  // the CA the process trusts as its system store (SSL_CERT_FILE)
  bool connects;
};

TEST(NatsTls, TrustRootsHostNameAndTransportSecurity) {
  Certificates certs;
  // Rows four and five share the certificate and the system store and differ only in the CA file.
  // Together they show that a configured CA replaces the system store instead of adding to it.
  const std::vector<TlsCase> cases = {
      {"server signed by the configured CA", "server1", "tls", "ca1.pem", "", true},
      {"nats scheme takes TLS when the server asks", "server1", "nats", "ca1.pem", "", true},
      {"host name not in the certificate", "otherhost", "tls", "ca1.pem", "", false},
      {"server of a second CA, trusted by the system store only", "server2", "tls", "ca1.pem", "ca2.pem",
       false},
      {"without a CA file the system store is used", "server2", "tls", "", "ca2.pem", true},
      {"plain server on a tls URL", "", "tls", "ca1.pem", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable belongs to the whole process, so each row sets or clears it to avoid inheriting
    // the previous row's value.
    if (c.system_store.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", certs.file(c.system_store).c_str(), 1);
    }
    NatsServerOptions server_options;
    if (!c.server.empty()) server_options.extra_config = certs.server_config(c.server);
    NatsServer server(server_options);

    auto settings = korva::testing::settings_for(c.scheme + "://localhost:" + std::to_string(server.port()));
    if (!c.ca_file.empty()) settings.server_ca = certs.file(c.ca_file).string();
    korva::testing::ClientRuntime runtime;
    EventLog log;
    auto client = setup_nats(settings, runtime.executor(), runtime.pool(), log.observer());
    ASSERT_TRUE(client) << client.error().text;
    if (c.connects) {
      EXPECT_GE(log.wait_for_kind<Connected>(), 0);
    } else {
      EXPECT_GE(log.wait_for_kind<ClientError>(), 0);
      // After the error, three more seconds without a Connected event rule out a retry that gets
      // through; a negative result means none was seen.
      EXPECT_LT(log.wait_for_kind<Connected>(0, std::chrono::seconds(3)), 0);
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace korva::korvaprobe::nats
