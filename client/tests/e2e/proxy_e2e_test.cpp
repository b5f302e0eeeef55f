#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <openssl/x509.h>

#include "support/child_process.h"
#include "support/client_command.h"
#include "support/config_file.h"
#include "support/pki_fixture.h"
#include "support/raw_tls_server.h"
#include "support/tls_server.h"

namespace corvane {
namespace {

using support::ChildResult;
using support::Credential;
using support::ScratchDir;
using testing::ElementsAre;

// The words that start a command in a private mount namespace, as root of
// its own user namespace when the tests do not run as root.
std::vector<std::string> private_mount_namespace() {
  std::vector<std::string> words{"unshare", "--mount", "--propagation", "private"};
  if (::geteuid() != 0) {
    words.emplace_back("--map-root-user");
  }
  return words;
}

bool has_private_mount_namespaces() {
  auto words = private_mount_namespace();
  words.emplace_back("true");
  const auto program = words.front();
  words.erase(words.begin());
  return support::run_child(program, words).status == 0;
}

// The test PKI and a public-looking CA of its own for the proxy.
struct ProxyPki : support::TestPki {
  Credential proxy_ca;
  Credential proxy; // localhost, issued by proxy_ca

  static ProxyPki generate() {
    ProxyPki pki{TestPki::generate(), {}, {}};
    pki.proxy_ca = support::issue_certificate({.common_name = "corvane test public root", .is_ca = true});
    pki.proxy = support::issue_certificate({.common_name = "localhost", .dns_names = {"localhost"}}, &pki.proxy_ca);
    return pki;
  }
};

class ProxyEndToEnd : public support::PkiFixture<ProxyPki> {
protected:
  void SetUp() override {
    if (!has_private_mount_namespaces()) {
      GTEST_SKIP() << "no private mount namespace here: the system's roots cannot be replaced for one run";
    }
  }

  // Runs the client with `arguments` where the system's public roots, in
  // the bundle and in the hashed directory, are `root` alone.
  ChildResult run_with_system_roots(const Credential& root, const std::vector<std::string>& arguments,
                                    const support::ChildOptions& options) const {
    const ScratchDir roots;
    char hashed[16];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(root.certificate.get()));
    roots.write("ca-certificates.crt", root.certificate_pem());
    roots.write(hashed, root.certificate_pem());

    const auto client = support::client_command(CORVANE_CLIENT_PATH, arguments);
    auto words = private_mount_namespace();
    const std::string program = words.front();
    words.erase(words.begin());
    words.insert(words.end(),
                 {"sh", "-c", R"(mount --bind "$0" /etc/ssl/certs && exec "$@")", roots.path(), client.program});
    words.insert(words.end(), client.arguments.begin(), client.arguments.end());
    return support::run_child(program, words, options);
  }

  ScratchDir m_dir;
};

// A proxy that the system's roots vouch for carries the connection, asks
// for a client certificate and gets none; the server behind it gets the
// whole chain.
TEST_F(ProxyEndToEnd, TrustedHttpsProxyCarriesTheRequestButNeverSeesTheIdentity) {
  support::TlsServer server(pki().server, pki().root);
  server.enqueue({.status = 200, .body = R"([{"id":1,"action":"ban","ip":"192.0.2.1","jail":"sshd"}])"});
  const support::RawTlsServer proxy(pki().proxy, support::tunnel_to(server.port()));
  const std::string config = support::write_config(m_dir, pki().config(m_dir, server.base_address()));

  const auto result =
      run_with_system_roots(pki().proxy_ca, {"-c", config, "list"}, {.env = {{"HTTPS_PROXY", proxy.base_address()}}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Pending actions\nAction\tIP\t\tJail\nban\t192.0.2.1\tsshd\n");
  EXPECT_THAT(proxy.request_lines(), ElementsAre("CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1"));
  proxy.wait_until_idle();
  EXPECT_EQ(proxy.handshakes(), 1);
  EXPECT_EQ(proxy.certificates_received(), 0);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].client_chain, ElementsAre(pki().client.subject(), pki().intermediate.subject()));
}

} // namespace
} // namespace corvane
