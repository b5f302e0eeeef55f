#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/action_reader.h"
#include "api/exchange.h"
#include "ops/session.h"
#include "support/action_list.h"
#include "support/child_process.h"
#include "support/compression.h"
#include "support/pki.h"
#include "support/pki_fixture.h"
#include "support/raw_tls_server.h"
#include "support/scoped_env.h"
#include "support/sockets.h"
#include "support/tinyproxy.h"
#include "support/tls_server.h"

namespace corvane::transport {
namespace probe {

// A request record whose JSON text each test chooses; post_json finds this
// to_json by argument-dependent lookup.
struct Body {
  std::string json;
};
std::string to_json(const Body& body) { return body.json; }

} // namespace probe

namespace {

using api::Action;

using support::CannedAnswer;
using support::RawListener;
using support::RawTlsServer;
using support::ScopedEnv;
using support::ScratchDir;
using support::TestPki;
using support::TinyProxy;
using support::TlsServer;
using testing::ElementsAre;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Answers a request for /moved with an empty list, any other with `response`.
RawTlsServer::Handler answer_all_but_moved(std::string response) {
  return [response = std::move(response)](support::TlsConnection& connection) {
    const std::string head = connection.read_request();
    if (head.starts_with("GET /moved ")) {
      connection.write(support::response_head("200 OK", {"Content-Length: 2"}) + "[]");
    } else if (!head.empty()) {
      connection.write(response);
    }
  };
}

class ApiClientTest : public support::PkiFixture<> {
protected:
  // A client that trusts the test root and presents the intermediate-issued certificate.
  ApiClient client_for(const std::string& address, ClientLimits limits = {}) {
    auto client = ops::connect(pki().config(m_dir, address), limits);
    if (!client) {
      throw std::runtime_error(client.error().message);
    }
    return std::move(*client);
  }

  static std::string error_of(const std::expected<ApiResponse, Error>& result) {
    return result ? "answer " + std::to_string(result->status) : result.error().message;
  }

  ScopedEnv m_no_proxies = ScopedEnv::without_proxies();
  ScratchDir m_dir;
};

TEST_F(ApiClientTest, SendsRequestsAsGivenWithTheClientChain) {
  TlsServer server(pki().server, pki().root);
  server.enqueue({.status = 200, .body = "fetched"});
  server.enqueue({.status = 201, .body = "created"});
  auto client = client_for(server.base_address());

  const auto fetched = client.get("/changes");
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body.value(), "fetched");

  const std::string json = R"({"destination_ip":"10.0.0.1/32","jail":"sshd é/ü"})";
  const auto posted = api::post_json(client, "/ban-ip", probe::Body{json});
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 201);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& get = requests[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/changes");
  EXPECT_THAT(get.header_names(), ElementsAre("accept", "host"));
  EXPECT_EQ(get.header("Accept"), "*/*");
  EXPECT_EQ(get.body, "");
  EXPECT_THAT(get.client_chain, ElementsAre(pki().client.subject(), pki().intermediate.subject()));

  const auto& post = requests[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/ban-ip");
  EXPECT_THAT(post.header_names(), ElementsAre("accept", "content-length", "content-type", "host"));
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("Content-Length"), std::to_string(json.size()));
  EXPECT_EQ(post.body, json);

  EXPECT_THAT(server.offered_protocols(), ElementsAre("http/1.1"));
}

TEST_F(ApiClientTest, ReusesOneConnectionForTheRun) {
  TlsServer server(pki().server, pki().root);
  auto client = client_for(server.base_address());
  for (int i = 0; i < 3; ++i) {
    const auto answer = i == 1 ? api::post_json(client, "/confirm-action", probe::Body{"{}"}) : client.get("/changes");
    ASSERT_TRUE(answer) << answer.error().message;
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(server.handshakes(), 1);
  EXPECT_EQ(requests[0].client_port, requests[2].client_port);
}

TEST_F(ApiClientTest, SendsALargeBodyWithoutAskingToContinue) {
  TlsServer server(pki().server, pki().root);
  auto client = client_for(server.base_address());
  const std::string json = "[\"" + std::string(3 << 20, 'x') + "\"]";
  const auto posted = api::post_json(client, "/changes", probe::Body{json});
  ASSERT_TRUE(posted) << posted.error().message;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
  EXPECT_EQ(requests[0].body, json);
}

TEST_F(ApiClientTest, TrustsNoExtraAnchorWhenCaCertsHoldsNoCertificate) {
  TlsServer server(pki().server, pki().root);
  auto config = pki().config(m_dir, server.base_address());
  config.ca_certs = m_dir.write("key-only.pem", "some notes\n" + pki().root.key_pem());
  auto client = ops::connect(config);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(error_of(client->get("/changes")), "error sending request for url (" + server.base_address() + "/changes)");
}

TEST_F(ApiClientTest, RefusesOtherSchemesWithoutConnecting) {
  RawListener listener;
  const std::string port = std::to_string(listener.port());
  for (const std::string scheme : {"http", "ftp", "ws"}) {
    auto client = client_for(scheme + "://localhost:" + port);
    const std::string expected = "builder error for url (" + scheme + "://localhost:" + port + "/changes)";
    EXPECT_EQ(error_of(client.get("/changes")), expected);
    EXPECT_EQ(error_of(api::post_json(client, "/changes", probe::Body{"{}"})), expected);
  }
  EXPECT_EQ(listener.take_connections(), 0);
}

// A password written into the address never reaches a report.
TEST_F(ApiClientTest, ShowsNoPasswordOfTheAddressInReports) {
  RawListener listener;
  const std::string port = std::to_string(listener.port());
  struct Case {
    std::string address;
    std::string shown;
  };
  const Case cases[] = {
      {"http://admin:s3cret@localhost:" + port, "http://admin:***@localhost:" + port},
      {"http://admin:p%40ss@localhost:" + port, "http://admin:***@localhost:" + port},
      {"http://admin@localhost:" + port, "http://admin@localhost:" + port},
      {"http://localhost:" + port, "http://localhost:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto client = client_for(c.address);
    EXPECT_EQ(error_of(client.get("/changes?a=b@c")), "builder error for url (" + c.shown + "/changes?a=b@c)");
  }
  EXPECT_EQ(listener.take_connections(), 0);
}

// Each base address is joined with "/changes" as text. The standard form
// comes from libcurl's URL parser, which matches the WHATWG rules for the
// addresses a configuration holds; it differs on rarer forms: it keeps
// percent-escapes it makes in lower case ("%c3%bc", not "%C3%BC"), keeps
// non-ASCII host names as they are instead of punycode, refuses
// "https:host" without slashes and surrounding blanks, and takes no
// "mailto:x"-like URL without "//" (WHATWG gives it, without a host, the
// "builder error for url" form).
TEST_F(ApiClientTest, JoinsBaseAndPathAsTextAndReportsTheStandardUrl) {
  struct Case {
    std::string base;
    std::string description; // {base} is the server's "https://localhost:{port}"
    std::string target;      // what the server saw; empty when nothing reached it
  };
  const Case cases[] = {
      {"{base}", "HTTP status client error (404 Not Found) for url ({base}/changes)", "/changes"},
      {"{base}/", "HTTP status client error (404 Not Found) for url ({base}//changes)", "//changes"},
      {"{base}/api", "HTTP status client error (404 Not Found) for url ({base}/api/changes)", "/api/changes"},
      {"HTTPS://LocalHost:{port}/Api", "HTTP status client error (404 Not Found) for url ({base}/Api/changes)",
       "/Api/changes"},
      {"{base}/a%20b", "HTTP status client error (404 Not Found) for url ({base}/a%20b/changes)", "/a%20b/changes"},
      {"{base}/a b", "builder error", ""},
      {"{base}/x/..", "HTTP status client error (404 Not Found) for url ({base}/changes)", "/changes"},
      {"not a url", "builder error", ""},
      {"", "builder error", ""},
      {"mailto:admin", "builder error", ""},
      {"https://localhost:99999", "builder error", ""},
      {"file://", "builder error for url (file:///changes)", ""},
      {"https://127.0.0.1:443", "error sending request for url (https://127.0.0.1/changes)", ""},
  };
  TlsServer server(pki().server, pki().root);
  server.set_script([](const auto&) { return CannedAnswer{.status = 404, .body = "not here"}; });
  const std::string port = std::to_string(server.port());
  for (const auto& [base, description, target] : cases) {
    const auto address = replace_all(replace_all(base, "{base}", server.base_address()), "{port}", port);
    const auto before = server.requests().size();
    auto client = client_for(address);
    EXPECT_EQ(error_of(client.get("/changes")), replace_all(description, "{base}", server.base_address())) << address;
    const auto requests = server.requests();
    const auto reached = requests.size() - before;
    EXPECT_EQ(reached, target.empty() ? 0u : 1u) << address;
    if (reached == 1) {
      EXPECT_EQ(requests.back().target, target) << address;
    }
  }
}

TEST_F(ApiClientTest, DescribesRefusedStatusesAndPassesOthersOn) {
  struct Case {
    int status;
    std::string description; // empty: an answer
  };
  const Case cases[] = {
      {400, "HTTP status client error (400 Bad Request)"},
      {404, "HTTP status client error (404 Not Found)"},
      {409, "HTTP status client error (409 Conflict)"},
      {418, "HTTP status client error (418 I'm a teapot)"},
      {421, "HTTP status client error (421 Misdirected Request)"},
      {422, "HTTP status client error (422 Unprocessable Entity)"},
      {425, "HTTP status client error (425 Too Early)"},
      {451, "HTTP status client error (451 Unavailable For Legal Reasons)"},
      {499, "HTTP status client error (499 <unknown status code>)"},
      {500, "HTTP status server error (500 Internal Server Error)"},
      {507, "HTTP status server error (507 Insufficient Storage)"},
      {599, "HTTP status server error (599 <unknown status code>)"},
      {200, ""},
      {201, ""},
      {204, ""},
      {299, ""},
      {302, ""}, // a redirect without Location is an answer like any other
      {304, ""},
      {399, ""},
      {600, ""},
  };
  TlsServer server(pki().server, pki().root);
  auto client = client_for(server.base_address());
  for (const auto& [status, description] : cases) {
    server.enqueue({.status = status});
    const auto answer = api::post_json(client, "/ban-ip", probe::Body{"{}"});
    if (description.empty()) {
      ASSERT_TRUE(answer) << status << ": " << answer.error().message;
      EXPECT_EQ(answer->status, status);
    } else {
      EXPECT_EQ(error_of(answer), description + " for url (" + server.base_address() + "/ban-ip)");
    }
  }
}

TEST_F(ApiClientTest, FollowsRedirectsAndReportsTheUrlAfterThem) {
  TlsServer server(pki().server, pki().root);
  server.enqueue({.status = 302, .location = "/moved"});
  server.enqueue({.status = 307, .location = "https://127.0.0.1:" + std::to_string(server.port()) + "/gone"});
  server.enqueue({.status = 404});
  auto client = client_for(server.base_address());
  EXPECT_EQ(error_of(client.get("/changes")), "HTTP status client error (404 Not Found) for url (https://127.0.0.1:" +
                                                  std::to_string(server.port()) + "/gone)");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/moved");
  EXPECT_EQ(requests[2].target, "/gone");
}

TEST_F(ApiClientTest, RedirectedPostBecomesAGetExceptAfter307And308) {
  TlsServer server(pki().server, pki().root);
  auto client = client_for(server.base_address());
  const std::string json = R"({"ids":[3,7]})";
  for (const int status : {301, 302, 303, 307, 308}) {
    server.enqueue({.status = status, .location = "/next"});
    server.enqueue({.status = 201, .body = "done"});
    const auto answer = api::post_json(client, "/confirm-action", probe::Body{json});
    ASSERT_TRUE(answer) << status << ": " << answer.error().message;
    EXPECT_EQ(answer->body.value(), "done");

    const auto followed = server.requests().back();
    EXPECT_EQ(followed.target, "/next");
    if (status == 307 || status == 308) {
      EXPECT_EQ(followed.method, "POST") << status;
      EXPECT_EQ(followed.body, json) << status;
      EXPECT_EQ(followed.header("Content-Type"), "application/json") << status;
    } else {
      EXPECT_EQ(followed.method, "GET") << status;
      EXPECT_THAT(followed.header_names(), ElementsAre("accept", "host")) << status;
    }
  }
}

TEST_F(ApiClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  for (const int hops : {10, 11}) {
    TlsServer server(pki().server, pki().root);
    server.set_script([hops](const support::RecordedRequest& request) {
      const int at = std::stoi(request.target.substr(3));
      return at < hops ? CannedAnswer{.status = 302, .location = "/r/" + std::to_string(at + 1)}
                       : CannedAnswer{.status = 200, .body = "arrived"};
    });
    auto client = client_for(server.base_address());
    const auto answer = client.get("/r/0");
    if (hops == 10) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->body.value(), "arrived");
    } else {
      EXPECT_EQ(error_of(answer), "error following redirect for url (" + server.base_address() + "/r/10)");
    }
    EXPECT_EQ(server.requests().size(), 11u);
  }
}

TEST_F(ApiClientTest, RefusesUnusableRedirects) {
  TlsServer server(pki().server, pki().root);
  auto client = client_for(server.base_address());
  const std::string port = std::to_string(server.port());
  // Credentials in the target would go out as an Authorization header to
  // wherever the server points.
  const std::string locations[] = {"http://localhost:" + port + "/changes", "ftp://localhost/changes",
                                   "https://localhost:99999/changes", "https://user:pw@localhost:" + port + "/changes",
                                   "https://user@localhost:" + port + "/changes"};
  for (const auto& location : locations) {
    server.enqueue({.status = 301, .location = location});
    EXPECT_EQ(error_of(client.get("/changes")),
              "error following redirect for url (" + server.base_address() + "/changes)")
        << location;
  }
  EXPECT_EQ(server.requests().size(), std::size(locations));
}

// User information that the configured address holds itself goes on to the
// same server after a redirect there, as the administrator wrote it.
TEST_F(ApiClientTest, FollowsARedirectOnToTheSameServerWithTheAddressesOwnCredentials) {
  TlsServer server(pki().server, pki().root);
  const std::string address = "https://user:pw@localhost:" + std::to_string(server.port());
  auto client = client_for(address);
  server.enqueue({.status = 302, .location = "/moved"});
  server.enqueue({.status = 200, .body = "[]"});
  const auto answer = client.get("/changes");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/moved");
  EXPECT_EQ(requests[1].header("Authorization"), "Basic dXNlcjpwdw==");
}

TEST_F(ApiClientTest, PresentsTheChainInFileOrderWithTheLastKey) {
  TlsServer server(pki().server, pki().root);
  auto config = pki().config(m_dir, server.base_address());
  const std::string chain = pki().client.certificate_pem() + pki().intermediate.certificate_pem();
  const std::string unrelated_key = pki().other_ca.key_pem();

  config.client_bundle = m_dir.write("two-keys.pem", chain + unrelated_key + pki().client.key_pem(), 0600);
  auto client = ops::connect(config);
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(client->get("/changes")) << "request failed";
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0].client_chain, ElementsAre(pki().client.subject(), pki().intermediate.subject()));

  config.client_bundle = m_dir.write("keys-swapped.pem", chain + pki().client.key_pem() + unrelated_key, 0600);
  EXPECT_EQ(ops::connect(config).error().message, "Unable to build http client! builder error");
}

// A server that accepts the connection and then goes silent, before the
// handshake ends or before the answer's head: the time bounds end the request.
TEST_F(ApiClientTest, GivesUpOnAServerThatGoesSilent) {
  const ClientLimits limits{.connect_timeout = std::chrono::seconds(1), .stall_timeout = std::chrono::seconds(1)};
  {
    RawListener listener;
    const std::string base = "https://localhost:" + std::to_string(listener.port());
    auto client = client_for(base, limits);
    EXPECT_EQ(error_of(client.get("/changes")), "error sending request for url (" + base + "/changes)")
        << "silent in the handshake";
  }
  {
    TlsServer server(pki().server, pki().root);
    server.enqueue({.delivery = CannedAnswer::Delivery::Stall});
    auto client = client_for(server.base_address(), limits);
    EXPECT_EQ(error_of(client.get("/changes")), "error sending request for url (" + server.base_address() + "/changes)")
        << "silent before the answer";
  }
}

TEST_F(ApiClientTest, KeepsABodyFailureUntilTheBodyIsRead) {
  for (const auto delivery : {CannedAnswer::Delivery::StallInBody, CannedAnswer::Delivery::CutBody}) {
    TlsServer server(pki().server, pki().root);
    server.enqueue({.status = 200, .body = "[[1,\"ban\"", .delivery = delivery});
    auto client = client_for(server.base_address(), {.stall_timeout = std::chrono::seconds(1)});
    const auto answer = client.get("/changes");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    const std::string failure = "error reading response body for url (" + server.base_address() + "/changes)";
    EXPECT_EQ(answer->body.error().message, failure);
    EXPECT_EQ(api::read_json<api::ActionList>(*answer).error().message, failure);
  }
}

TEST_F(ApiClientTest, ReadsTheBodyAsActions) {
  TlsServer server(pki().server, pki().root);
  server.enqueue({.status = 200, .body = "[] x"});
  server.enqueue({.status = 200,
                  .body = R"([[5,"ban","1.2.3.4","sshd"]])"
                          "\n"});
  auto client = client_for(server.base_address());

  const auto trailing = client.get("/changes");
  ASSERT_TRUE(trailing) << trailing.error().message;
  EXPECT_EQ(api::read_json<api::ActionList>(*trailing).error().message, "error decoding response body");

  const auto listed = client.get("/changes");
  ASSERT_TRUE(listed) << listed.error().message;
  const auto actions = api::read_json<api::ActionList>(*listed);
  ASSERT_TRUE(actions) << actions.error().message;
  EXPECT_THAT(support::actions_of(*actions), ElementsAre(Action{5, "ban", "1.2.3.4", "sshd"}));
}

// The client's identity and the anchors of `ca_certs` are for the server
// alone. An HTTPS proxy whose certificate only those anchors would vouch for
// is refused, and learns nothing of the client on the way.
TEST_F(ApiClientTest, GivesAnHttpsProxyNeitherTheIdentityNorTheExtraAnchors) {
  TlsServer server(pki().server, pki().root);
  const RawTlsServer proxy(pki().server, support::tunnel_to(server.port()));
  const ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"HTTPS_PROXY", proxy.base_address()}});
  auto client = client_for(server.base_address());
  EXPECT_EQ(error_of(client.get("/changes")), "error sending request for url (" + server.base_address() + "/changes)");
  proxy.wait_until_idle();
  EXPECT_EQ(proxy.handshakes(), 0);
  EXPECT_EQ(proxy.certificates_received(), 0);
  EXPECT_TRUE(proxy.request_lines().empty());
  EXPECT_TRUE(server.requests().empty());
}

// What the client keeps of a body is bounded after the chunked coding is
// taken off; other transfer codings are refused, content codings are left
// alone (the client asks for none).
TEST_F(ApiClientTest, KeepsBodiesWithinTheBoundAndDecodesNoCoding) {
  constexpr std::size_t k_bound = 1000;
  const std::string at_bound = "[" + std::string(k_bound - 2, ' ') + "]";
  // Past the size up to which a body grows as strings do.
  constexpr std::size_t k_large_bound = std::size_t{3} << 20;
  const std::string at_large_bound = "[" + std::string(k_large_bound - 2, ' ') + "]";
  const std::string list = R"([{"id":7,"action":"ban","ip":"192.0.2.7","jail":"sshd"}])";
  const std::string length = "Content-Length: ";
  using support::response_head;
  const struct {
    const char* name;
    std::string response;
    std::optional<std::string> body; // nothing: the body fails
    std::size_t bound = k_bound;
  } cases[] = {
      {"chunked at a large bound",
       response_head("200 OK", {"Transfer-Encoding: chunked"}) + support::chunked(at_large_bound), at_large_bound,
       k_large_bound},
      {"chunked past a large bound",
       response_head("200 OK", {"Transfer-Encoding: chunked"}) + support::chunked(at_large_bound + " "), std::nullopt,
       k_large_bound},
      {"announced length at the bound", response_head("200 OK", {length + std::to_string(at_bound.size())}) + at_bound,
       at_bound},
      {"chunked at the bound", response_head("200 OK", {"Transfer-Encoding: chunked"}) + support::chunked(at_bound),
       at_bound},
      {"chunked, named in capitals", response_head("200 OK", {"Transfer-Encoding: Chunked"}) + support::chunked(list),
       list},
      {"announced length past the bound",
       response_head("200 OK", {length + std::to_string(k_bound + 1)}) + at_bound + " ", std::nullopt},
      {"chunked past the bound",
       response_head("200 OK", {"Transfer-Encoding: chunked"}) + support::chunked(at_bound + " "), std::nullopt},
      {"gzip transfer coding",
       response_head("200 OK", {"Transfer-Encoding: gzip, chunked"}) + support::chunked(support::gzip(list)),
       std::nullopt},
      {"gzip transfer coding on a line of its own",
       response_head("200 OK", {"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}) +
           support::chunked(support::gzip(list)),
       std::nullopt},
      // A header line that starts as a status line does not start a new head.
      {"gzip transfer coding before a header named like a status line",
       response_head("200 OK", {"Transfer-Encoding: gzip, chunked", "HTTP/x: y"}) +
           support::chunked(support::gzip(list)),
       std::nullopt},
      {"gzip content coding, kept as it came",
       response_head("200 OK", {"Content-Encoding: gzip", length + std::to_string(support::gzip(list).size())}) +
           support::gzip(list),
       support::gzip(list)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawTlsServer server(pki().server, support::answer_with(c.response));
    auto client = client_for(server.base_address(), {.max_body_size = c.bound});
    const auto answer = client.get("/changes");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    if (c.body) {
      ASSERT_TRUE(answer->body) << answer->body.error().message;
      EXPECT_EQ(answer->body->size(), c.body->size());
      EXPECT_TRUE(*answer->body == *c.body);
    } else {
      const auto actions = api::read_json<api::ActionList>(*answer);
      EXPECT_EQ(actions ? std::to_string(actions->size()) + " actions" : actions.error().message,
                "error reading response body for url (" + server.base_address() + "/changes)");
    }
    EXPECT_THAT(server.request_lines(), ElementsAre("GET /changes HTTP/1.1"));
  }
}

// Only the final head of an exchange counts, whatever libcurl the client runs
// on: not an interim 1xx head, not a header named like a status line, not
// a trailer after the body; a folded line belongs to the header before it,
// and a line that belongs to no header ends the exchange, as do a NUL byte,
// a status line of another version than 1.0 or 1.1, and heads past 300 KiB.
TEST_F(ApiClientTest, JudgesTheFinalHeadAlone) {
  using support::response_head;
  const std::string list = R"([{"id":7,"action":"ban","ip":"192.0.2.7","jail":"sshd"}])";
  const std::string early_hints = response_head("103 Early Hints", {"Link: </style.css>; rel=preload"});
  const std::string chunked_list = response_head("200 OK", {"Transfer-Encoding: chunked"}) + support::chunked(list);
  const std::string gzip_list =
      response_head("200 OK", {"Transfer-Encoding: gzip, chunked"}) + support::chunked(support::gzip(list));
  std::string with_trailer = support::chunked(list);
  with_trailer.insert(with_trailer.size() - 2, "Transfer-Encoding: gzip\r\nLocation: /elsewhere\r\n");
  // The list, chunked, after a head with header lines of 100 bytes that
  // fill `bytes` of it.
  const auto padded_list = [&list](std::size_t bytes) {
    std::vector<std::string> headers(bytes / 100, "X-Padding: " + std::string(87, 'x'));
    headers.emplace_back("Transfer-Encoding: chunked");
    return response_head("200 OK", headers) + support::chunked(list);
  };
  const std::string read_failure = "error reading response body for url ({url})";
  const std::string send_failure = "error sending request for url ({url})";
  const std::string moved = "200 []";
  const struct {
    const char* name;
    std::string response;
    std::string outcome; // the status and the body of an answer, or the failure
    std::vector<std::string> requests = {"GET /changes HTTP/1.1"};
  } cases[] = {
      {"a coding on an interim head alone",
       response_head("103 Early Hints", {"Transfer-Encoding: gzip"}) + chunked_list, "200 " + list},
      {"an interim head before a final head with a coding", early_hints + gzip_list, read_failure},
      {"two interim heads before a final head with a coding",
       response_head("100 Continue", {}) + early_hints + gzip_list, read_failure},
      {"a Location on an interim head alone",
       response_head("103 Early Hints", {"Location: /elsewhere"}) + response_head("302 Found", {"Content-Length: 4"}) +
           "here",
       "302 here"},
      {"a coding before a header named like a status line",
       response_head("200 OK", {"Transfer-Encoding: gzip", "HTTP/1.1: 200 OK", "Transfer-Encoding: chunked"}) +
           support::chunked(support::gzip(list)),
       read_failure},
      {"a coding on a folded line",
       response_head("200 OK", {"Transfer-Encoding: chunked", " gzip"}) + support::chunked(list), read_failure},
      // libcurl reads no coding from a folded line, and would not take it off.
      {"a coding on a folded line alone",
       response_head("200 OK", {"Transfer-Encoding:", " chunked"}) + support::chunked(list), read_failure},
      {"a folded line before any header",
       response_head("200 OK", {" Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}) + support::chunked(list),
       send_failure},
      {"an empty Location", response_head("302 Found", {"Location: ", "Content-Length: 4"}) + "here", "302 here"},
      {"a Location on a folded line",
       response_head("302 Found", {"Location:", " /moved", "Content-Length: 0"}),
       moved,
       {"GET /changes HTTP/1.1", "GET /moved HTTP/1.1"}},
      {"a NUL byte in a header",
       response_head("200 OK", {"Transfer-Encoding: chunked" + std::string(1, '\0') + "gzip"}) + support::chunked(list),
       send_failure},
      {"a status line of HTTP/1.2", "HTTP/1.2" + chunked_list.substr(8), send_failure},
      {"a coding folded into another header",
       response_head("200 OK", {"X-Note: a", " Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}) +
           support::chunked(list),
       "200 " + list},
      {"a coding and a Location in a trailer", response_head("200 OK", {"Transfer-Encoding: chunked"}) + with_trailer,
       "200 " + list},
      {"a line that is no header",
       response_head("200 OK", {"Transfer-Encoding: chunked", "no header"}) + support::chunked(list), send_failure},
      {"heads just short of 300 KiB", padded_list(290 << 10), "200 " + list},
      {"heads past 300 KiB", early_hints + padded_list(300 << 10), send_failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawTlsServer server(pki().server, answer_all_but_moved(c.response));
    auto client = client_for(server.base_address());
    const auto answer = client.get("/changes");
    const std::string outcome = !answer         ? answer.error().message
                                : !answer->body ? answer->body.error().message
                                                : std::to_string(answer->status) + " " + *answer->body;
    EXPECT_EQ(outcome, replace_all(c.outcome, "{url}", server.base_address() + "/changes"));
    EXPECT_EQ(server.request_lines(), c.requests);
  }
}

// A head's transfer codings lead to one outcome whatever libcurl the client
// runs on. libcurl 8.14 refuses, as the head arrives, any coding but chunked
// unless it is to take codings off, and even then one after chunked or a
// fifth; 7.88 reads every head whole. So a coding other than chunked fails
// a body that is read and nothing else (the status, a redirect and an answer
// judged by its status alone keep their outcome), and a head with a coding
// after chunked or more than four is no answer.
TEST_F(ApiClientTest, GivesAHeadWithTransferCodingsOneOutcomeOnEveryLibcurl) {
  const std::string gzipped = support::chunked(support::gzip(R"([{"id":7,"action":"ban","ip":"192.0.2.7"}])"));
  const std::string body_failure = "answer 200: error reading response body for url ({base}/changes)";
  const std::string no_answer = "error sending request for url ({base}/changes)";
  struct Case {
    const char* name;
    std::string response;
    Body answer;
    std::string outcome; // {base} is the server's address
    std::vector<std::string> requests = {"GET /changes HTTP/1.1"};
  };
  using support::response_head;
  const std::string gzip_chunked = "Transfer-Encoding: gzip, chunked";
  const Case cases[] = {
      {"gzip before chunked, a body to read", response_head("200 OK", {gzip_chunked}) + gzipped, Body::Read,
       body_failure},
      {"four codings", response_head("200 OK", {"Transfer-Encoding: gzip, gzip, gzip", "Transfer-Encoding: chunked"}),
       Body::Read, body_failure},
      {"deflate alone", response_head("200 OK", {"Transfer-Encoding: deflate"}) + "x", Body::Read, body_failure},
      {"gzip on a refused status", response_head("404 Not Found", {gzip_chunked}) + gzipped, Body::Read,
       "HTTP status client error (404 Not Found) for url ({base}/changes)"},
      {"gzip alone on a refused status", response_head("503 Service Unavailable", {"Transfer-Encoding: gzip"}) + "x",
       Body::Read, "HTTP status server error (503 Service Unavailable) for url ({base}/changes)"},
      {"gzip on a redirect, before its Location",
       response_head("302 Found", {gzip_chunked, "Location: /moved"}) + gzipped,
       Body::Read,
       "answer 200: []",
       {"GET /changes HTTP/1.1", "GET /moved HTTP/1.1"}},
      {"gzip on an answer judged by its status",
       response_head("201 Created", {gzip_chunked}) + gzipped,
       Body::Unread,
       "answer 201",
       {"POST /changes HTTP/1.1"}},
      {"gzip after chunked", response_head("200 OK", {"Transfer-Encoding: chunked, gzip"}) + gzipped, Body::Read,
       no_answer},
      {"gzip after chunked on a refused status",
       response_head("404 Not Found", {"Transfer-Encoding: chunked, gzip"}) + gzipped, Body::Read, no_answer},
      {"gzip on a line after chunked, on a redirect",
       response_head("302 Found", {"Location: /moved", "Transfer-Encoding: chunked", "Transfer-Encoding: gzip"}) +
           gzipped,
       Body::Read, no_answer},
      {"gzip after chunked on an answer judged by its status",
       response_head("201 Created", {"Transfer-Encoding: chunked, gzip"}) + gzipped,
       Body::Unread,
       "error sending request for url ({base}/changes)",
       {"POST /changes HTTP/1.1"}},
      {"five codings", response_head("200 OK", {"Transfer-Encoding: gzip, gzip, gzip, gzip, chunked"}) + gzipped,
       Body::Read, no_answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawTlsServer server(pki().server, answer_all_but_moved(c.response));
    auto client = client_for(server.base_address(),
                             {.stall_timeout = std::chrono::seconds(5), .request_timeout = std::chrono::seconds(10)});
    const auto answer = c.answer == Body::Read ? client.get("/changes") : client.post("/changes", "{}", Body::Unread);
    std::string outcome = error_of(answer);
    if (answer && c.answer == Body::Read) {
      outcome += ": " + (answer->body ? *answer->body : answer->body.error().message);
    }
    EXPECT_EQ(outcome, replace_all(c.outcome, "{base}", server.base_address()));
    EXPECT_EQ(server.request_lines(), c.requests);
  }
}

// A server that sends the body of a redirect without end: the client goes
// on at the head and never reads it.
TEST_F(ApiClientTest, FollowsARedirectWithoutReadingItsBody) {
  const RawTlsServer server(pki().server, [](support::TlsConnection& connection) {
    const std::string head = connection.read_request();
    if (head.starts_with("GET /changes ")) {
      const std::string piece(4096, '.');
      if (connection.write(support::response_head("302 Found", {"Location: /moved", "Transfer-Encoding: chunked"}))) {
        while (connection.write(support::chunked(piece).substr(0, piece.size() + 7))) {
        }
      }
    } else if (!head.empty()) {
      connection.write(support::response_head("200 OK", {"Content-Length: 2"}) + "[]");
    }
  });
  auto client = client_for(
      server.base_address(),
      {.stall_timeout = std::chrono::seconds(60), .request_timeout = std::chrono::seconds(60), .max_body_size = 1000});
  const auto answer = client.get("/changes");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body.value(), "[]");
  EXPECT_THAT(server.request_lines(), ElementsAre("GET /changes HTTP/1.1", "GET /moved HTTP/1.1"));
}

// The bound on a whole request holds over a body that keeps trickling in
// (which never stalls) and over a chain of redirects that each take a part
// of it.
TEST_F(ApiClientTest, EndsARequestThatOutlastsItsBound) {
  const ClientLimits limits{.stall_timeout = std::chrono::seconds(1),
                            .request_timeout = std::chrono::milliseconds(1500)};
  {
    const RawTlsServer trickling(pki().server, [](support::TlsConnection& connection) {
      if (connection.read_request().empty() ||
          !connection.write(support::response_head("200 OK", {"Content-Length: 100000"}) + "[")) {
        return;
      }
      while (connection.pause(std::chrono::milliseconds(100)) && connection.write(" ")) {
      }
    });
    auto client = client_for(trickling.base_address(), limits);
    const auto answer = client.get("/changes");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body.error().message,
              "error reading response body for url (" + trickling.base_address() + "/changes)");
  }
  {
    // Each hop is well inside the bound; three of them are not.
    const RawTlsServer slow_hops(pki().server, [](support::TlsConnection& connection) {
      for (std::string head; !(head = connection.read_request()).empty();) {
        const int hop = std::stoi(head.substr(head.find("/r/") + 3));
        if (!connection.pause(std::chrono::milliseconds(700)) ||
            !connection.write(support::response_head(
                "307 Temporary Redirect", {"Location: /r/" + std::to_string(hop + 1), "Content-Length: 0"}))) {
          return;
        }
      }
    });
    auto client = client_for(slow_hops.base_address(), limits);
    const auto answer = client.get("/r/0");
    EXPECT_TRUE(error_of(answer).starts_with("error sending request for url (" + slow_hops.base_address() + "/r/"))
        << error_of(answer);
    EXPECT_LT(slow_hops.request_lines().size(), 4u);
  }
}

class ApiClientProxyTest : public ApiClientTest {
protected:
  void SetUp() override {
    if (!TinyProxy::program()) {
      GTEST_SKIP() << "tinyproxy is not installed; the proxy tests need a real CONNECT proxy";
    }
  }
};

TEST_F(ApiClientProxyTest, ReachesTheServerThroughTheProxyTheEnvironmentNames) {
  TlsServer server(pki().server, pki().root);
  const TinyProxy proxy(m_dir, server.port());
  const std::string authority = "localhost:" + std::to_string(server.port());
  for (const std::string variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    const ScopedEnv env(std::map<std::string, std::optional<std::string>>{{variable, proxy.url()}});
    const int before = proxy.connects(authority);
    auto client = client_for(server.base_address());
    const auto answer = client.get("/changes");
    ASSERT_TRUE(answer) << variable << ": " << answer.error().message;
    EXPECT_EQ(proxy.connects(authority), before + 1) << variable << "; proxy log:\n" << proxy.log();
  }
}

TEST_F(ApiClientProxyTest, GoesDirectlyToHostsThatNoProxyNamesAndIgnoresHttpProxy) {
  TlsServer server(pki().server, pki().root);
  const TinyProxy proxy(m_dir, server.port());
  const std::map<std::string, std::optional<std::string>> settings[] = {
      {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "localhost"}},
      {{"https_proxy", proxy.url()}, {"no_proxy", "example.test,localhost"}},
      {{"ALL_PROXY", proxy.url()}, {"NO_PROXY", "*"}},
      {{"http_proxy", proxy.url()}, {"HTTP_PROXY", proxy.url()}},
  };
  for (const auto& setting : settings) {
    const ScopedEnv env(setting);
    auto client = client_for(server.base_address());
    const auto answer = client.get("/changes");
    ASSERT_TRUE(answer) << answer.error().message;
  }
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(proxy.connects("localhost:" + std::to_string(server.port())), 0) << proxy.log();
}

TEST_F(ApiClientProxyTest, ReportsATunnelTheProxyRefusesAsASendingFailure) {
  TlsServer server(pki().server, pki().root);
  const TinyProxy proxy(m_dir, 443);
  const ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"HTTPS_PROXY", proxy.url()}});
  auto client = client_for(server.base_address());
  EXPECT_EQ(error_of(client.get("/changes")), "error sending request for url (" + server.base_address() + "/changes)");
  EXPECT_EQ(proxy.connects("localhost:" + std::to_string(server.port())), 1) << proxy.log();
  EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace corvane::transport
