/*
 * Runs the client program with identity files that are broken, encrypted or in the wrong place,
 * and checks that its output holds nothing of their contents. Each test has its own scratch
 * directory and TLS server; a case puts its files there, runs `list` to the end, and compares exit
 * status and output, then searches the output for the telling lines of the bundle. After the last
 * case the server must have seen no request, so every run has to fail before one gets through.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/client_command.h"
#include "support/config_file.h"
#include "support/pki_fixture.h"
#include "support/tls_server.h"

namespace corvane {
namespace {

using support::KeyEncoding;
using support::ScratchDir;
using support::TlsServer;

// The lines of a file that could carry its secret: all but PEM armor lines
// and lines too short to say anything.
std::vector<std::string> telling_lines(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream stream(content);
  for (std::string line; std::getline(stream, line);) {
    // Short lines must go, as they would match by chance: an empty line is found in any string,
    // even in an empty one, and would fail every search.
    if (line.size() >= 16 && !line.starts_with("-----")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// A base64 line in the middle of the key's body, spoilt.
std::string malformed(std::string key_pem) {
  // The first newline ends the armor line, so this is the start of the body. With "-----BEGIN
  // PRIVATE KEY-----" the newline is at 27, the body starts at 28, and characters 38 to 41 are
  // overwritten. The length stays the same, and neither "!" nor "*" belongs to the base64
  // alphabet.
  const auto second_line = key_pem.find('\n') + 1;
  key_pem.replace(second_line + 10, 4, "!*!*");
  return key_pem;
}

std::string random_bytes(std::size_t count) {
  // The fixed seed makes a failure repeatable. The generator starts anew in each call, so two
  // calls with the same count return the same bytes.
  std::mt19937 generator(20240501);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes += static_cast<char>(byte(generator));
  }
  return bytes;
}

class SecretsEndToEnd : public support::PkiFixture<> {
protected:
  ScratchDir m_dir;
  TlsServer m_server{pki().server, pki().root};
};

// Whatever is wrong with the client's identity, what the program prints names
// the file and never shows what is in it.
TEST_F(SecretsEndToEnd, FailuresNeverShowTheBundle) {
  const std::string chain = pki().client.certificate_pem() + pki().intermediate.certificate_pem();
  const std::string key = pki().client.key_pem();
  const std::string bundle_path = m_dir.path() + "/client.pem";
  const std::string unreadable = "Unable to read client key `" + bundle_path + "` builder error\n";
  const struct {
    const char* name;
    std::string bundle;
    std::string err;
  } cases[] = {
      {"malformed key", chain + malformed(key), unreadable},
      {"malformed key first", malformed(key) + chain, unreadable},
      {"malformed traditional key", chain + malformed(pki().client.key_pem(KeyEncoding::Traditional)), unreadable},
      {"key that does not fit the certificate", chain + pki().server.key_pem(),
       "Unable to build http client! builder error\n"},
      {"encrypted key", chain + pki().client.key_pem(KeyEncoding::EncryptedPkcs8), unreadable},
      {"encrypted traditional key", chain + pki().client.key_pem(KeyEncoding::EncryptedTraditional), unreadable},
      {"garbage", random_bytes(4096), unreadable},
      {"garbage around the key", random_bytes(300) + "\n" + key + random_bytes(300), unreadable},
  };
  auto config = pki().config(m_dir, m_server.base_address());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, and the expected errors name its path, so the
    // configuration has to point there.
    m_dir.write("client.pem", c.bundle, 0600);
    const auto result = support::run_client(CORVANE_CLIENT_PATH, {"-c", support::write_config(m_dir, config), "list"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    for (const auto& line : telling_lines(c.bundle)) {
      ASSERT_EQ(result.err.find(line), std::string::npos) << line;
      ASSERT_EQ(result.out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ((result.out + result.err).find("PRIVATE KEY"), std::string::npos);
  }
  EXPECT_TRUE(m_server.requests().empty());
}

// The bundle where another file belongs: named as the trust anchors, or as
// the configuration itself, whose report quotes the line it stumbled on.
TEST_F(SecretsEndToEnd, BundleInTheWrongPlaceIsNotShown) {
  auto config = pki().config(m_dir, m_server.base_address());
  const std::string bundle = pki().client_bundle_pem();
  // Only the copy is changed; `config` keeps its own trust anchors, and its `client_bundle` path
  // is used again in the second case.
  auto misplaced = config;
  misplaced.ca_certs = config.client_bundle;
  const struct {
    const char* name;
    std::string config_path;
    std::string err;
  } cases[] = {
      {"bundle as ca_certs", support::write_config(m_dir, misplaced, "misplaced.toml"),
       "Unable to get changes from server! Error error sending request for url (" + m_server.base_address() +
           "/changes)\n"},
      {"bundle as the configuration file", config.client_bundle, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = support::run_client(CORVANE_CLIENT_PATH, {"-c", c.config_path, "list"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // A case without an expected text skips the exact comparison, but the searches below still
    // apply to it.
    if (!c.err.empty()) {
      EXPECT_EQ(result.err, c.err);
    }
    for (const auto& line : telling_lines(bundle)) {
      ASSERT_EQ(result.err.find(line), std::string::npos) << line << "\nin\n" << result.err;
    }
    EXPECT_EQ(result.err.find("PRIVATE KEY"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(m_server.requests().empty());
}

} // namespace
} // namespace corvane
