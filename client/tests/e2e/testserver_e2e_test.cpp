/*
 * Starts the test server program as a child process and talks to it over mutual TLS, to check the
 * behaviour that other tests would lean on: which clients it admits, how it keeps its queue of
 * actions, what it logs and which input it refuses. The fixture writes the certificates to a
 * scratch directory; a test then calls `start` with the initial actions, sends requests through
 * fresh connections and reads the queue back with `pending_actions`. `start` has to come first,
 * because the clients take their port from the running process. Invalid action files are tested by
 * running the program directly instead.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <utility>

#include <httplib.h>

#include "support/child_process.h"
#include "support/pki.h"
#include "support/pki_fixture.h"
#include "support/testserver_process.h"
#include "support/version_json.h"

namespace corvane {
namespace {

using support::LoggedRequest;
using support::run_child;
using support::ScratchDir;
using support::TestServerOptions;
using support::TestServerProcess;

// A bare JSON member without braces, so that the tests can splice it into request objects, alone
// or after other members and a comma.
const std::string k_version = support::version_member();
const std::string k_subject = "CN=e2e-client";

// The test PKI and two clients of the subject the request log names: one
// issued by the root the server trusts, one self-signed.
struct ServerPki : support::TestPki {
  support::Credential known_client;
  support::Credential rogue_client;

  // The known client can only be issued once the base PKI exists, since it is signed by that root.
  // The rogue one is issued without a signer but with the same common name, so only the signature
  // tells the two apart.
  static ServerPki generate() {
    ServerPki pki{TestPki::generate(), {}, {}};
    pki.known_client = support::issue_certificate({.common_name = "e2e-client"}, &pki.root);
    pki.rogue_client = support::issue_certificate({.common_name = "e2e-client"});
    return pki;
  }
};

enum class Identity { Client, Rogue, None };

class TestServerEndToEnd : public support::PkiFixture<ServerPki> {
protected:
  // This hides the base class's function of the same name, so the base version has to be called
  // explicitly or the shared PKI would not be set up.
  static void SetUpTestSuite() {
    // A refused handshake closes the socket under the client's first write.
    std::signal(SIGPIPE, SIG_IGN);
    PkiFixture::SetUpTestSuite();
  }

  // The server's and the clients' files, as the server and the clients read them.
  void SetUp() override {
    const std::pair<const char*, const support::Credential*> credentials[] = {
        {"server", &pki().server}, {"client", &pki().known_client}, {"rogue", &pki().rogue_client}};
    for (const auto& [name, credential] : credentials) {
      m_dir.write(std::string(name) + ".pem", credential->certificate_pem());
      m_dir.write(std::string(name) + ".key", credential->key_pem());
    }
    m_dir.write("ca.pem", pki().root.certificate_pem());
  }

  std::string file(const std::string& name) const { return m_dir.path() + "/" + name; }

  // Writes the actions to a file before the process is launched, as the server is given only the
  // path. With `keep_confirmed` set, confirmed actions stay in the queue.
  void start(const std::string& actions, bool keep_confirmed = false) {
    m_server = std::make_unique<TestServerProcess>(CORVANE_TESTSERVER_PATH,
                                                   TestServerOptions{.cert = file("server.pem"),
                                                                     .key = file("server.key"),
                                                                     .client_ca = file("ca.pem"),
                                                                     .actions = m_dir.write("actions.json", actions),
                                                                     .request_log = log_path(),
                                                                     .keep_confirmed = keep_confirmed});
  }

  // Every call builds a new client, so no connection or identity carries over between requests.
  // All three kinds verify the server against the test root; they differ only in the certificate
  // they present.
  std::unique_ptr<httplib::SSLClient> client(Identity identity = Identity::Client) const {
    std::unique_ptr<httplib::SSLClient> client;
    if (identity == Identity::None) {
      client = std::make_unique<httplib::SSLClient>("127.0.0.1", m_server->port());
    } else {
      const std::string name = identity == Identity::Client ? "client" : "rogue";
      client =
          std::make_unique<httplib::SSLClient>("127.0.0.1", m_server->port(), file(name + ".pem"), file(name + ".key"));
    }
    client->set_ca_cert_path(file("ca.pem").c_str());
    client->enable_server_certificate_verification(true);
    return client;
  }

  httplib::Result post(const std::string& path, const std::string& body) const {
    return client()->Post(path.c_str(), body, "application/json");
  }

  // This is a real GET by the known client, so each call also adds an entry to the request log.
  // Without a response it records a failure and returns an empty string, and the test goes on.
  std::string pending_actions() const {
    const auto result = client()->Get("/changes");
    EXPECT_TRUE(result && result->status == 200);
    return result ? result->body : "";
  }

  std::string log_path() const { return m_dir.path() + "/requests.jsonl"; }

  // Members are destroyed in reverse order, so the server process goes away before the directory
  // that holds its files.
  ScratchDir m_dir;
  std::unique_ptr<TestServerProcess> m_server;
};

// The ids are deliberately unsorted, and the last entry uses the array form instead of an object.
// An unknown action and an extra member are included too; the tests expect all of it back byte for
// byte.
const std::string k_actions = R"([{"id":7,"action":"ban","ip":"192.0.2.1","jail":"sshd"},)"
                              R"({"id":3,"action":"unban-all","ip":"","jail":"","created":"2024-01-01"},)"
                              R"({"id":12,"action":"frobnicate","ip":"2001:db8::1","jail":"web"},)"
                              R"([20,"ban","198.51.100.9","sshd"]])";

TEST_F(TestServerEndToEnd, RefusesClientsWithoutACertificateFromTheTrustedCa) {
  start(k_actions);
  EXPECT_FALSE(client(Identity::None)->Get("/changes"));
  EXPECT_FALSE(client(Identity::Rogue)->Get("/changes"));
  EXPECT_EQ(pending_actions(), k_actions);

  // Only the GET made by `pending_actions` is logged: the two refused connections leave no entry.
  EXPECT_EQ(support::read_request_log(log_path()), (std::vector<LoggedRequest>{{"GET", "/changes", "", k_subject}}));
  EXPECT_EQ(m_server->stop(), 0);
}

TEST_F(TestServerEndToEnd, ServesTheLoadedActionsInOrderAndDropsConfirmedOnes) {
  start(k_actions);
  const std::string changes_request = "{" + k_version + "}";
  // Three of the ids exist, in another order than in the queue, and 99 matches nothing. The
  // request still succeeds and leaves only id 3; id 20 shows that entries in array form are
  // matched as well.
  const std::string confirm_request = R"({"ids":[12,7,20,99],)" + k_version + "}";

  const auto fetched = post("/changes", changes_request);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body, k_actions);
  EXPECT_EQ(fetched->get_header_value("Content-Type"), "application/json");

  const auto confirmed = post("/confirm-action", confirm_request);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->status, 201);
  EXPECT_EQ(pending_actions(), R"([{"id":3,"action":"unban-all","ip":"","jail":"","created":"2024-01-01"}])");

  EXPECT_EQ(support::read_request_log(log_path()), (std::vector<LoggedRequest>{
                                                       {"POST", "/changes", changes_request, k_subject},
                                                       {"POST", "/confirm-action", confirm_request, k_subject},
                                                       {"GET", "/changes", "", k_subject},
                                                   }));
  EXPECT_EQ(m_server->stop(), 0);
}

TEST_F(TestServerEndToEnd, KeepsConfirmedActionsPendingWhenAskedTo) {
  start(k_actions, true);
  const auto confirmed = post("/confirm-action", R"({"ids":[12,7,20,3],)" + k_version + "}");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->status, 201);
  EXPECT_EQ(pending_actions(), k_actions);

  // Ids given as strings are refused, although 7 is the id of a pending action.
  const auto malformed = post("/confirm-action", R"({"ids":["7"]})");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
  EXPECT_EQ(m_server->stop(), 0);
}

TEST_F(TestServerEndToEnd, QueuesBansAndUnbansWithTheNextIds) {
  start(k_actions);
  const auto banned = post("/ban-ip", R"({"destination_ip":"10.0.0.1/32","jail":"sshd","expire_time":null,)"
                                      R"("description":"by hand",)" +
                                          k_version + "}");
  ASSERT_TRUE(banned);
  EXPECT_EQ(banned->status, 201);
  const auto unbanned = post("/unban-ip", R"({"destination_ip":"192.0.2.7/32",)" + k_version + "}");
  ASSERT_TRUE(unbanned);
  EXPECT_EQ(unbanned->status, 200);

  // Cutting off the closing bracket lets the two new entries be appended to the original text. The
  // highest loaded id is 20, so they get 21 and 22. `destination_ip` comes back as `ip`, the
  // expiry and description are not listed, and an unban sent without a jail gets an empty one.
  EXPECT_EQ(pending_actions(), k_actions.substr(0, k_actions.size() - 1) +
                                   R"(,{"id":21,"action":"ban","ip":"10.0.0.1/32","jail":"sshd"})"
                                   R"(,{"id":22,"action":"unban","ip":"192.0.2.7/32","jail":""}])");
  EXPECT_EQ(m_server->stop(), 0);
}

TEST_F(TestServerEndToEnd, AnswersMalformedBodiesWith400AndChangesNothing) {
  struct Case {
    std::string_view path;
    std::string_view body;
  };
  // Near misses of valid requests: bodies that are cut short or of the wrong type, and members
  // that are missing or mistyped. 9223372036854775808 is one more than a signed 64-bit integer can
  // hold, and 7.0 is refused although its value is whole.
  const Case cases[] = {
      {"/changes", ""},
      {"/changes", "[]"},
      {"/changes", R"({"version":{"major":0}})"},
      {"/confirm-action", R"({"ids":[7)"},
      {"/confirm-action", R"({"version":null})"},
      {"/confirm-action", R"({"ids":[7.0]})"},
      {"/confirm-action", R"({"ids":["7"]})"},
      {"/confirm-action", R"({"ids":[9223372036854775808]})"},
      {"/ban-ip", R"({"destination_ip":"10.0.0.1/32"})"},
      {"/ban-ip", R"({"destination_ip":5,"jail":""})"},
      {"/ban-ip", R"({"destination_ip":"10.0.0.1/32","jail":"","expire_time":5})"},
      {"/unban-ip", "null"},
      {"/unban-ip", R"({"destination_ip":null})"},
  };
  start(k_actions);
  for (const auto& [path, body] : cases) {
    const auto result = post(std::string(path), std::string(body));
    ASSERT_TRUE(result) << path << " " << body;
    EXPECT_EQ(result->status, 400) << path << " " << body;
  }
  // One check after the loop is enough, since a change made by any of the requests would still
  // show in the queue.
  EXPECT_EQ(pending_actions(), k_actions);
  EXPECT_EQ(m_server->stop(), 0);
}

TEST_F(TestServerEndToEnd, RefusesToStartWithAnInvalidActionsFile) {
  // In order: an empty file, an object in place of the list, an entry without a jail, an id given
  // as a string, an array entry that is one element short, and one whose jail is null.
  const std::string_view files[] = {"",
                                    R"({"id":1,"action":"ban","ip":"192.0.2.1","jail":"sshd"})",
                                    R"([{"id":1,"action":"ban","ip":"192.0.2.1"}])",
                                    R"([{"id":"1","action":"ban","ip":"192.0.2.1","jail":""}])",
                                    R"([[1,"ban","192.0.2.1"]])",
                                    R"([[1,"ban","192.0.2.1",null]])"};
  for (const auto& content : files) {
    // The program has to exit by itself here, as its exit status is what gets checked. The
    // complaint belongs on standard error, with nothing on standard output.
    const auto result = run_child(CORVANE_TESTSERVER_PATH,
                                  {"--cert", file("server.pem"), "--key", file("server.key"), "--client-ca",
                                   file("ca.pem"), "--actions", m_dir.write("actions.json", std::string(content))});
    EXPECT_EQ(result.status, 1) << content;
    EXPECT_EQ(result.out, "") << content;
    EXPECT_NE(result.err.find("is invalid"), std::string::npos) << result.err;
  }
}

} // namespace
} // namespace corvane
