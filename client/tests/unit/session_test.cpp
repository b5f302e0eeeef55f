// The set-up of a run: the configuration file is tested with its reader in
// config_test.cpp, the TLS side with the client in api_client_test.cpp.
#include "ops/session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>

#include "support/config_file.h"
#include "support/pki.h"
#include "support/pki_fixture.h"

namespace corvane::ops {
namespace {

using support::ScratchDir;
using support::TestPki;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class SessionTest : public support::PkiFixture<> {};

// Each failure of the set-up after the configuration, in the order of the
// set-up, with the line that reports it.
TEST_F(SessionTest, ReportsEachFailureToConnectWithItsLine) {
  const TestPki& keys = pki();
  const std::string chain = keys.client.certificate_pem() + keys.intermediate.certificate_pem();
  const std::string key = keys.client.key_pem();
  const std::string malformed = "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::optional<std::string> ca_certs; // nothing: the file does not exist; k_directory: a directory
    std::optional<std::string> bundle;
    std::string line; // empty: construction succeeds
  };
  const std::string k_directory = "(a directory)";
  const Case cases[] = {
      {"ca_certs a directory", k_directory, chain + key,
       "Unable to load certificate `{ca}` Is a directory (os error 21)"},
      {"both files missing", std::nullopt, std::nullopt,
       "Unable to load certificate `{ca}` No such file or directory (os error 2)"},
      {"bundle missing", keys.root.certificate_pem(), std::nullopt,
       "Unable to load client key `{bundle}` No such file or directory (os error 2)"},
      {"key without certificate", keys.root.certificate_pem(), key,
       "Unable to read client key `{bundle}` builder error"},
      {"certificate without key", keys.root.certificate_pem(), chain,
       "Unable to read client key `{bundle}` builder error"},
      {"malformed block in the bundle", keys.root.certificate_pem(), chain + key + malformed,
       "Unable to read client key `{bundle}` builder error"},
      {"certificate request in the bundle", keys.root.certificate_pem(), chain + keys.client.request_pem() + key,
       "Unable to read client key `{bundle}` builder error"},
      {"key that does not fit the certificate", keys.root.certificate_pem(), chain + keys.server.key_pem(),
       "Unable to build http client! builder error"},
      {"malformed block in ca_certs", keys.root.certificate_pem() + malformed, chain + key,
       "Unable to build http client! builder error"},
      {"ca_certs holding only a key", keys.root.key_pem(), chain + key, ""},
      {"ca_certs holding plain text", "just some text\n", chain + key, ""},
      {"ca_certs empty", "", chain + key, ""},
      {"several CA certificates", keys.other_ca.certificate_pem() + keys.root.certificate_pem(), chain + key, ""},
  };
  for (const auto& [name, ca_certs, bundle, line] : cases) {
    const ScratchDir dir;
    config::Config config{dir.path() + "/client.pem", dir.path() + "/ca.pem", "https://localhost:1"};
    if (ca_certs == k_directory) {
      std::filesystem::create_directory(config.ca_certs);
    } else if (ca_certs) {
      dir.write("ca.pem", *ca_certs);
    }
    if (bundle) {
      dir.write("client.pem", *bundle, 0600);
    }
    const auto client = connect(config);
    const std::string expected =
        replace_all(replace_all(line, "{ca}", config.ca_certs), "{bundle}", config.client_bundle);
    EXPECT_EQ(client ? "" : client.error().message, expected) << name;
  }
}

// The configuration stays open, and locked, for the whole run: no command
// that the run starts may inherit its descriptor, or a long-lived one (a
// fail2ban-server it started) would hold the lock after the run ends.
TEST_F(SessionTest, KeepsTheLockedConfigurationFromTheCommands) {
  const ScratchDir dir;
  const auto session = open_session(support::write_config(dir, pki().config(dir, "https://localhost:1")));
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE(lock_configuration(*session));
  const int flags = ::fcntl(session->config_file.fd.get(), F_GETFD);
  ASSERT_NE(flags, -1);
  EXPECT_NE(flags & FD_CLOEXEC, 0) << "the locked configuration is not close-on-exec";
}

} // namespace
} // namespace corvane::ops
