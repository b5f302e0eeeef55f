#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include "core/unique_fd.h"
#include "ops/session.h"
#include "support/child_process.h"
#include "support/namespaces.h"
#include "support/pki_fixture.h"
#include "support/scoped_env.h"
#include "support/tls_server.h"

namespace corvane::transport {
namespace {

using support::Credential;
using support::ScopedEnv;
using support::ScratchDir;
using support::TestPki;
using support::TlsServer;
using support::TlsServerOptions;
using testing::ElementsAre;
using testing::IsEmpty;

// The test PKI and the server certificates only this matrix needs.
struct MatrixPki : TestPki {
  Credential not_yet_valid_server;
  Credential self_signed_server;
  Credential intermediate_server;        // issued by the intermediate, not by the root
  Credential other_address_server;       // 127.0.0.2 only
  Credential ipv6_server;                // ::1 only
  Credential other_ipv6_server;          // ::2 only
  Credential partial_wildcard_server;    // a*.corp.test
  Credential wildcard_server;            // *.corp.test
  Credential name_beside_address_server; // subject localhost, 127.0.0.2 only
  Credential subject_only_server;        // subject localhost, no alternative names

  static MatrixPki generate() {
    const std::vector<std::string> names{"localhost"};
    const std::vector<std::string> addresses{"127.0.0.1"};
    MatrixPki pki{TestPki::generate(), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    pki.partial_wildcard_server =
        support::issue_certificate({.common_name = "partial wildcard", .dns_names = {"a*.corp.test"}}, &pki.root);
    pki.wildcard_server =
        support::issue_certificate({.common_name = "wildcard", .dns_names = {"*.corp.test"}}, &pki.root);
    pki.name_beside_address_server =
        support::issue_certificate({.common_name = "localhost", .ip_addresses = {"127.0.0.2"}}, &pki.root);
    pki.subject_only_server = support::issue_certificate({.common_name = "localhost"}, &pki.root);
    pki.other_address_server =
        support::issue_certificate({.common_name = "other address", .ip_addresses = {"127.0.0.2"}}, &pki.root);
    pki.ipv6_server = support::issue_certificate({.common_name = "IPv6 loopback", .ip_addresses = {"::1"}}, &pki.root);
    pki.other_ipv6_server =
        support::issue_certificate({.common_name = "other IPv6 address", .ip_addresses = {"::2"}}, &pki.root);
    pki.not_yet_valid_server = support::issue_certificate(
        {.common_name = "localhost", .dns_names = names, .ip_addresses = addresses, .not_yet_valid = true}, &pki.root);
    pki.self_signed_server =
        support::issue_certificate({.common_name = "localhost", .dns_names = names, .ip_addresses = addresses});
    pki.intermediate_server = support::issue_certificate(
        {.common_name = "localhost", .dns_names = names, .ip_addresses = addresses}, &pki.intermediate);
    return pki;
  }
};

// One server the client meets. The client always trusts the root (its
// `ca_certs`) and presents its certificate issued by the intermediate.
struct Row {
  const char* name;
  Credential MatrixPki::*certificate;
  bool accepted = false;
  // The CA the server checks client certificates against.
  Credential MatrixPki::*client_ca = &MatrixPki::root;
  bool ask_client_certificate = true;
  bool sends_intermediate = false;
  int min_version = 0;
  int max_version = 0;
  // The host of the address the client is given, and the server's address.
  const char* host = "localhost";
  const char* listen = "127.0.0.1";
  // The refusal is the server's, after the client's certificate went out.
  bool refused_by_server = false;
  // The host is a name that only a hosts file of the test's own resolves.
  bool host_from_hosts_file = false;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row k_rows[] = {
    // Refused: the request, and the client's certificate, never leave the client.
    {.name = "CertificateForAnotherName", .certificate = &MatrixPki::wrong_host_server},
    {.name = "CertificateForAnotherAddress", .certificate = &MatrixPki::other_address_server, .host = "127.0.0.1"},
    {.name = "CertificateForAnotherIpv6Address",
     .certificate = &MatrixPki::other_ipv6_server,
     .host = "[::1]",
     .listen = "::1"},
    {.name = "Expired", .certificate = &MatrixPki::expired_server},
    {.name = "NotYetValid", .certificate = &MatrixPki::not_yet_valid_server},
    {.name = "SelfSignedAndUnknown", .certificate = &MatrixPki::self_signed_server},
    {.name = "IssuedByAnUntrustedCa", .certificate = &MatrixPki::other_ca_server},
    {.name = "ChainMissingItsIntermediate", .certificate = &MatrixPki::intermediate_server},
    // Names that a lax check takes and libcurl's own check after the
    // handshake refuses: refused before the client's certificate goes out.
    {.name = "PartialWildcard",
     .certificate = &MatrixPki::partial_wildcard_server,
     .host = "ab.corp.test",
     .host_from_hosts_file = true},
    {.name = "SubjectNameBesideAnAddress", .certificate = &MatrixPki::name_beside_address_server},
    {.name = "OnlyTls11",
     .certificate = &MatrixPki::server,
     .min_version = TLS1_1_VERSION,
     .max_version = TLS1_1_VERSION},
    {.name = "OnlyTls10", .certificate = &MatrixPki::server, .min_version = TLS1_VERSION, .max_version = TLS1_VERSION},
    // The server refuses the client's certificate.
    {.name = "WantsAClientCertificateFromAnotherCa",
     .certificate = &MatrixPki::server,
     .client_ca = &MatrixPki::other_ca,
     .refused_by_server = true},
    // Accepted.
    {.name = "AsksForNoClientCertificate",
     .certificate = &MatrixPki::server,
     .accepted = true,
     .ask_client_certificate = false},
    {.name = "ChainsToTheRootThroughTheIntermediateItSends",
     .certificate = &MatrixPki::intermediate_server,
     .accepted = true,
     .sends_intermediate = true},
    {.name = "OnlyTls12",
     .certificate = &MatrixPki::server,
     .accepted = true,
     .min_version = TLS1_2_VERSION,
     .max_version = TLS1_2_VERSION},
    {.name = "OnlyTls13",
     .certificate = &MatrixPki::server,
     .accepted = true,
     .min_version = TLS1_3_VERSION,
     .max_version = TLS1_3_VERSION},
    {.name = "AddressedByItsAddress", .certificate = &MatrixPki::server, .accepted = true, .host = "127.0.0.1"},
    {.name = "AddressedByItsIpv6Address",
     .certificate = &MatrixPki::ipv6_server,
     .accepted = true,
     .host = "[::1]",
     .listen = "::1"},
    {.name = "WildcardForAWholeLabel",
     .certificate = &MatrixPki::wildcard_server,
     .accepted = true,
     .host = "ab.corp.test",
     .host_from_hosts_file = true},
    {.name = "SubjectNameAlone", .certificate = &MatrixPki::subject_only_server, .accepted = true},
};

// What the client makes of GET /changes at `base`: "answer {status}" or the
// failure's description. With a hosts file, on a thread with a mount
// namespace of its own where that file is /etc/hosts, which the resolver's
// threads inherit; nothing when there can be none.
std::optional<std::string> outcome_of(const config::Config& config, const std::string& hosts_file) {
  const auto request = [&config] {
    auto client = ops::connect(config);
    if (!client) {
      return client.error().message;
    }
    const auto answer = client->get("/changes");
    return answer ? "answer " + std::to_string(answer->status) : answer.error().message;
  };
  if (hosts_file.empty()) {
    return request();
  }
  std::optional<std::string> outcome;
  const auto unavailable = support::in_private_mounts({}, [&] {
    if (::mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0) {
      outcome = request();
    }
  });
  return unavailable ? std::nullopt : outcome;
}

// Whether this machine has the loopback address `address`.
bool has_loopback(const std::string& address) {
  if (address.find(':') == std::string::npos) {
    return true;
  }
  const UniqueFd socket{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in6 bound{};
  bound.sin6_family = AF_INET6;
  bound.sin6_addr = in6addr_loopback;
  return socket && ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0;
}

// Whether a plain OpenSSL client that allows nothing but `version` and any
// cipher completes a handshake with the server: proof that the server really
// offers that version.
bool completes_handshake(int port, int version, const TestPki& pki) {
  const SslCtxPtr context{SSL_CTX_new(TLS_client_method())};
  if (!context) {
    return false;
  }
  SSL_CTX_set_security_level(context.get(), 0);
  const bool configured = SSL_CTX_set_cipher_list(context.get(), "DEFAULT:@SECLEVEL=0") == 1 &&
                          SSL_CTX_set_min_proto_version(context.get(), version) == 1 &&
                          SSL_CTX_set_max_proto_version(context.get(), version) == 1 &&
                          SSL_CTX_use_certificate(context.get(), pki.client.certificate.get()) == 1 &&
                          SSL_CTX_add1_chain_cert(context.get(), pki.intermediate.certificate.get()) == 1 &&
                          SSL_CTX_use_PrivateKey(context.get(), pki.client.key.get()) == 1;
  const UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!configured || !socket ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  const std::unique_ptr<SSL, CRelease<&SSL_free>> ssl{SSL_new(context.get())};
  const bool done = ssl && SSL_set_fd(ssl.get(), socket.get()) == 1 && SSL_connect(ssl.get()) == 1;
  if (done) {
    SSL_shutdown(ssl.get());
  }
  return done;
}

class TlsMatrixTest : public support::PkiFixture<MatrixPki, testing::TestWithParam<Row>> {
protected:
  ScopedEnv m_no_proxies = ScopedEnv::without_proxies();
  ScratchDir m_dir;
};

TEST_P(TlsMatrixTest, RefusesOrAcceptsTheServer) {
  const Row& row = GetParam();
  if (!has_loopback(row.listen)) {
    GTEST_SKIP() << "this machine has no " << row.listen << " to serve on";
  }
  TlsServerOptions options{.ask_client_certificate = row.ask_client_certificate,
                           .min_version = row.min_version,
                           .max_version = row.max_version,
                           .address = row.listen};
  if (row.sends_intermediate) {
    options.chain.push_back(&pki().intermediate);
  }
  if (row.max_version != 0 && row.max_version < TLS1_2_VERSION) {
    const TlsServer probed(pki().*row.certificate, pki().*row.client_ca, options);
    if (!completes_handshake(probed.port(), row.max_version, pki())) {
      GTEST_SKIP() << "this OpenSSL cannot offer the server's version even at security level 0, so there "
                      "is nothing for the client to refuse";
    }
  }
  TlsServer server(pki().*row.certificate, pki().*row.client_ca, options);

  const std::string base = "https://" + std::string(row.host) + ":" + std::to_string(server.port());
  const std::string hosts_file =
      row.host_from_hosts_file ? m_dir.write("hosts", "127.0.0.1 " + std::string(row.host) + "\n") : "";
  const auto outcome = outcome_of(pki().config(m_dir, base), hosts_file);
  if (!outcome) {
    GTEST_SKIP() << "no private mount namespace here to resolve " << row.host;
  }
  // The client is gone: once the server is done with the connection, its
  // counts hold all that the client sent.
  server.wait_until_idle();

  const auto requests = server.requests();
  if (!row.accepted) {
    EXPECT_EQ(*outcome, "error sending request for url (" + base + "/changes)");
    EXPECT_THAT(requests, IsEmpty());
    EXPECT_EQ(server.handshakes(), 0) << "the handshake went through";
    EXPECT_EQ(server.certificates_received(), row.refused_by_server ? 1 : 0)
        << (row.refused_by_server ? "the server never saw the client's certificate"
                                  : "the client's certificate went out before the server was checked");
    return;
  }
  EXPECT_EQ(*outcome, "answer 200");
  ASSERT_EQ(requests.size(), 1u);
  if (row.ask_client_certificate) {
    EXPECT_THAT(requests[0].client_chain, ElementsAre(pki().client.subject(), pki().intermediate.subject()));
  } else {
    EXPECT_THAT(requests[0].client_chain, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsMatrixTest, testing::ValuesIn(k_rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvane::transport
