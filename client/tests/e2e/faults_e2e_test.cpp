#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/exchange.h"
#include "api/wire.h"
#include "core/file.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "ops/operations.h"
#include "ops/session.h"
#include "support/child_process.h"
#include "support/client_command.h"
#include "support/compression.h"
#include "support/config_file.h"
#include "support/pki_fixture.h"
#include "support/raw_tls_server.h"
#include "support/scoped_env.h"
#include "support/tls_server.h"
#include "support/version_json.h"

namespace corvane {
namespace {

using support::CannedAnswer;
using support::ChildOptions;
using support::RawTlsServer;
using support::RecordedRequest;
using support::ScratchDir;
using support::TlsConnection;
using support::TlsServer;
using testing::ElementsAre;
using testing::IsEmpty;
using Delivery = CannedAnswer::Delivery;

std::string actions_json(const std::vector<api::Action>& actions) {
  std::string json = "[";
  for (const auto& action : actions) {
    json += (json.size() > 1 ? "," : "");
    json += "{\"id\":" + std::to_string(action.id) + ",\"action\":\"" + action.action + "\",\"ip\":\"" + action.ip +
            "\",\"jail\":\"" + action.jail + "\"}";
  }
  return json + "]";
}

const std::vector<api::Action> k_actions{
    {11, "ban", "192.0.2.1", "sshd"},
    {12, "unban", "192.0.2.2", "sshd"},
    {13, "unban-all", "", "nginx"},
};

// The lines the local commands wrote, one per action applied: "ban 192.0.2.1 sshd".
const std::vector<std::string> k_all_applied{"ban 192.0.2.1 sshd", "unban 192.0.2.2 sshd", "unban-all nginx"};

std::vector<std::string> targets(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> result;
  for (const auto& request : requests) {
    result.push_back(request.method + " " + request.target);
  }
  return result;
}

// A server that misbehaves, a client configured for it whose local commands
// record each action they apply.
class FaultsEndToEnd : public support::PkiFixture<> {
protected:
  FaultsEndToEnd() {
    // Applies nothing, records the action; holds (sleeps, after saying so in
    // "ready", and naming the client that started it in "client") while the
    // file "hold" exists, only once.
    const std::string& dir = m_dir.path();
    m_dir.write("apply",
                "#!/bin/sh\n"
                "printf '%s\\n' \"$*\" >> '" +
                    dir +
                    "/applied'\n"
                    "if [ -e '" +
                    dir +
                    "/hold' ]; then\n"
                    "  rm '" +
                    dir +
                    "/hold'\n"
                    "  echo $PPID > '" +
                    dir +
                    "/client'\n"
                    "  echo $$ > '" +
                    dir + "/ready.part' && mv '" + dir + "/ready.part' '" + dir +
                    "/ready'\n"
                    "  exec sleep 300\n"
                    "fi\n",
                0755);
  }

  config::Config config() const { return config(m_server.base_address()); }

  config::Config config(const std::string& address) const {
    auto config = pki().config(m_dir, address);
    const std::string apply = m_dir.path() + "/apply";
    config.fail2ban_commands = {.ban_command = {apply, {"ban", "{ip}", "{jail}"}},
                                .unban_command = {apply, {"unban", "{ip}", "{jail}"}},
                                .unban_all_command = {apply, {"unban-all", "{jail}"}}};
    return config;
  }

  support::ChildResult run(const std::string& command, const ChildOptions& options = {}) const {
    return support::run_client(CORVANE_CLIENT_PATH, {"-c", support::write_config(m_dir, config()), command}, options);
  }

  std::vector<std::string> applied() const {
    std::vector<std::string> lines;
    std::ifstream file(m_dir.path() + "/applied");
    for (std::string line; std::getline(file, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  std::string url(const std::string& path) const { return m_server.base_address() + path; }

  ScratchDir m_dir;
  TlsServer m_server{pki().server, pki().root};
};

// Whatever bytes of the actions arrived, a body that ends before its end is
// not acted on, also when those bytes happen to be a complete JSON array.
TEST_F(FaultsEndToEnd, FetchCutInTheBodyRunsNothing) {
  const std::string whole = actions_json(k_actions);
  const struct {
    const char* name;
    std::string body;
    Delivery delivery;
  } cases[] = {
      {"cut in the middle of the array", whole.substr(0, whole.size() / 2), Delivery::CutBody},
      {"cut after a complete array", whole, Delivery::CutBody},
      {"chunks cut before the last one", whole, Delivery::CutChunked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = m_server.requests().size();
    m_server.enqueue({.status = 200, .body = c.body, .delivery = c.delivery});
    const auto result = run("process");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Unable to get changes from server! Error error reading response body for url (" +
                              url("/changes") + ")\n");
    EXPECT_THAT(applied(), IsEmpty());
    EXPECT_EQ(m_server.requests().size(), before + 1) << "nothing but the fetch";
  }
}

// The confirmation reached the server, which went away without answering:
// reported, and sent once only (the server may well have taken it).
TEST_F(FaultsEndToEnd, ConnectionClosedBeforeTheConfirmationIsAnswered) {
  m_server.enqueue({.status = 200, .body = actions_json(k_actions)});
  m_server.enqueue({.delivery = Delivery::Close});
  const auto result = run("process");
  EXPECT_EQ(result.status, 1);
  const std::string apply = m_dir.path() + "/apply";
  EXPECT_EQ(result.out, "Running command " + apply + " ban 192.0.2.1 sshd\n" + "Running command " + apply +
                            " unban 192.0.2.2 sshd\n" + "Running command " + apply + " unban-all nginx\n");
  EXPECT_EQ(result.err,
            "Unable to confirm changes! Error error sending request for url (" + url("/confirm-action") + ")\n");
  EXPECT_EQ(applied(), k_all_applied);
  const auto requests = m_server.requests();
  ASSERT_THAT(targets(requests), ElementsAre("POST /changes", "POST /confirm-action"));
  EXPECT_EQ(requests.back().body, R"({"ids":[11,12,13],)" + support::version_member() + "}");
}

// Not sending twice does not mean giving up on a connection the server
// closed while the commands ran: the confirmation goes out on a new one.
TEST_F(FaultsEndToEnd, ConfirmsOnANewConnectionWhenTheServerClosedTheOldOne) {
  m_server.enqueue({.status = 200, .body = actions_json(k_actions), .delivery = Delivery::WholeThenClose});
  m_server.enqueue({.status = 201});
  const auto result = run("process");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(applied(), k_all_applied);
  const auto requests = m_server.requests();
  ASSERT_THAT(targets(requests), ElementsAre("POST /changes", "POST /confirm-action"));
  EXPECT_NE(requests[0].client_port, requests[1].client_port);
}

// A run killed while a command runs confirms nothing; the server sends the
// same actions again and the next run applies them all: an action may be
// applied twice, none is lost.
TEST_F(FaultsEndToEnd, RunKilledDuringACommandLosesNoAction) {
  m_server.set_script([body = actions_json(k_actions)](const RecordedRequest& request) {
    return request.target == "/changes" ? CannedAnswer{.status = 200, .body = body} : CannedAnswer{.status = 201};
  });
  const std::string ready = m_dir.path() + "/ready";
  m_dir.write("hold", "");
  // The command outlives the client that started it: it ends with the test,
  // whichever check below fails.
  struct EndsTheHolder {
    const std::string& ready;
    ~EndsTheHolder() {
      if (const auto holder = read_file(ready)) {
        ::kill(std::stoi(*holder), SIGKILL);
      }
    }
  } const ends_the_holder{ready};
  const auto killed = run("process", {.kill_when = [&] { return std::filesystem::exists(ready); }});
  ASSERT_TRUE(read_file(ready)) << "the command never started";

  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_THAT(targets(m_server.requests()), ElementsAre("POST /changes"));
  EXPECT_THAT(applied(), ElementsAre(k_all_applied[0]));

  const auto again = run("process");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  std::vector<std::string> expected{k_all_applied[0]};
  expected.insert(expected.end(), k_all_applied.begin(), k_all_applied.end());
  EXPECT_EQ(applied(), expected);
  const auto requests = m_server.requests();
  ASSERT_THAT(targets(requests), ElementsAre("POST /changes", "POST /changes", "POST /confirm-action"));
  EXPECT_EQ(requests.back().body, R"({"ids":[11,12,13],)" + support::version_member() + "}");
}

// While one `process` applies its list, a second on the same configuration,
// by its path or through a symbolic link, ends before any request, names the
// first, and runs nothing; `list` takes no lock. The lock dies with the first
// run when it is killed, though the command it started lives on.
TEST_F(FaultsEndToEnd, SecondProcessRunEndsAtOnceWhileTheFirstHoldsTheConfiguration) {
  m_server.set_script([body = actions_json(k_actions)](const RecordedRequest& request) {
    return request.target == "/changes" ? CannedAnswer{.status = 200, .body = body} : CannedAnswer{.status = 201};
  });
  const std::string config_path = support::write_config(m_dir, config());
  const std::string link = m_dir.path() + "/link.toml";
  ASSERT_EQ(::symlink(config_path.c_str(), link.c_str()), 0);
  const auto client = [&](const std::string& path, const std::string& command, const ChildOptions& options = {}) {
    return support::run_client(CORVANE_CLIENT_PATH, {"-c", path, command}, options);
  };
  const std::string ready = m_dir.path() + "/ready";
  m_dir.write("hold", "");

  std::atomic<bool> kill_first{false};
  support::ChildResult first;
  std::thread first_run(
      [&] { first = client(config_path, "process", {.kill_when = [&] { return kill_first.load(); }}); });
  // Whichever check below fails, the first run is killed, and the command it
  // left behind too.
  struct EndsTheRuns {
    std::atomic<bool>& kill_first;
    std::thread& first_run;
    const std::string& ready;
    ~EndsTheRuns() {
      kill_first = true;
      if (first_run.joinable()) {
        first_run.join();
      }
      if (const auto holder = read_file(ready)) {
        ::kill(std::stoi(*holder), SIGKILL);
      }
    }
  } const ends_the_runs{kill_first, first_run, ready};
  for (int waited = 0; !std::filesystem::exists(ready) && waited < 60000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the first run's command never started";
  const auto first_pid = read_file(m_dir.path() + "/client");
  ASSERT_TRUE(first_pid);
  const std::string holder = "(process " + std::to_string(std::stoi(*first_pid)) + ")";

  for (const std::string& path : {config_path, link}) {
    SCOPED_TRACE(path);
    const auto second = client(path, "process");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err,
              "Unable to process changes! Config file `" + path + "` is locked by another run " + holder + "\n");
  }
  const auto listed = client(config_path, "list");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(applied(), ElementsAre(k_all_applied[0]));

  kill_first = true;
  first_run.join();
  EXPECT_EQ(first.signal, SIGKILL);
  // The first run's connection, open while its command ran, is gone now.
  m_server.wait_until_idle();
  EXPECT_THAT(targets(m_server.requests()), ElementsAre("POST /changes", "GET /changes"));
  const auto command = read_file(ready);
  ASSERT_TRUE(command);
  ASSERT_EQ(::kill(std::stoi(*command), 0), 0) << "the first run's command still runs";

  const auto third = client(config_path, "process");
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.err, "");
  std::vector<std::string> expected{k_all_applied[0]};
  expected.insert(expected.end(), k_all_applied.begin(), k_all_applied.end());
  EXPECT_EQ(applied(), expected);
  EXPECT_THAT(targets(m_server.requests()),
              ElementsAre("POST /changes", "GET /changes", "POST /changes", "POST /confirm-action"));
}

// Far more actions than a server ever sends at once: all listed, in order.
// The test records the client's peak memory (client_peak_rss_kb) without
// judging it.
TEST_F(FaultsEndToEnd, ListsAFiftyMegabyteAnswer) {
  constexpr std::size_t k_size = 50u << 20;
  std::string body = "[";
  std::int64_t count = 0;
  while (body.size() < k_size) {
    const std::string ip = "198.51." + std::to_string(count / 256 % 256) + "." + std::to_string(count % 256);
    body += (count == 0 ? "" : ",");
    body += "{\"id\":" + std::to_string(count) + R"(,"action":"ban","ip":")" + ip +
            R"(","jail":"sshd","created":"2024-05-01T12:00:00Z"})";
    ++count;
  }
  body += "]";
  m_server.enqueue({.status = 200, .body = std::move(body)});

  const auto result = run("list", {.timeout = std::chrono::minutes(10)});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  RecordProperty("client_peak_rss_kb", std::to_string(result.peak_rss_kb));
  RecordProperty("actions", std::to_string(count));

  std::istringstream table(result.out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(table, line);) {
    rows.push_back(std::move(line));
  }
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(count) + 2);
  EXPECT_EQ(rows[0], "Pending actions");
  EXPECT_EQ(rows[2], "ban\t198.51.0.0\tsshd");
  const auto last = count - 1;
  EXPECT_EQ(rows.back(),
            "ban\t198.51." + std::to_string(last / 256 % 256) + "." + std::to_string(last % 256) + "\tsshd");
}

// Standard output and error of this process sent to files while it lives,
// for the operations that write to them.
class CapturedOutput {
public:
  explicit CapturedOutput(const ScratchDir& dir)
      : m_out_path(dir.write("captured.out", "")), m_err_path(dir.write("captured.err", "")) {
    std::fflush(stdout);
    std::fflush(stderr);
    redirect(STDOUT_FILENO, m_out_path, m_saved_out);
    redirect(STDERR_FILENO, m_err_path, m_saved_err);
  }
  ~CapturedOutput() { restore(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Puts the streams back and gives what was written to them.
  std::pair<std::string, std::string> take() {
    restore();
    return {read_file(m_out_path).value_or("?"), read_file(m_err_path).value_or("?")};
  }

private:
  static void redirect(int stream, const std::string& path, UniqueFd& saved) {
    saved = UniqueFd{::dup(stream)};
    const UniqueFd file{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    if (!saved || !file || ::dup2(file.get(), stream) < 0) {
      throw std::runtime_error("cannot redirect a standard stream");
    }
  }
  void restore() {
    for (auto [stream, saved] : {std::pair{STDOUT_FILENO, &m_saved_out}, std::pair{STDERR_FILENO, &m_saved_err}}) {
      if (*saved) {
        ::dup2(saved->get(), stream);
        *saved = UniqueFd{};
      }
    }
  }

  std::string m_out_path;
  std::string m_err_path;
  UniqueFd m_saved_out;
  UniqueFd m_saved_err;
};

// The program waits 30 s for a connection and 120 s for progress; here the
// same operation runs in this process with bounds of a second, against a
// server that goes silent at each step of the run.
TEST_F(FaultsEndToEnd, SilentServerEndsTheRunByTheStallBound) {
  const std::string actions = actions_json({k_actions[0]});
  const struct {
    const char* name;
    std::vector<CannedAnswer> answers;
    std::string err;
    std::vector<std::string> applied;
  } cases[] = {
      {"no answer to the fetch",
       {{.delivery = Delivery::Stall}},
       "Unable to get changes from server! Error error sending request for url (" + url("/changes") + ")\n",
       {}},
      {"silence in the fetch's body",
       {{.status = 200, .body = actions, .delivery = Delivery::StallInBody}},
       "Unable to get changes from server! Error error reading response body for url (" + url("/changes") + ")\n",
       {}},
      {"no answer to the confirmation",
       {{.status = 200, .body = actions}, {.delivery = Delivery::Stall}},
       "Unable to confirm changes! Error error sending request for url (" + url("/confirm-action") + ")\n",
       {k_all_applied[0]}},
  };
  const auto no_proxies = support::ScopedEnv::without_proxies();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(m_dir.path() + "/applied");
    for (const auto& answer : c.answers) {
      m_server.enqueue(answer);
    }
    auto client =
        ops::connect(config(), {.connect_timeout = std::chrono::seconds(2), .stall_timeout = std::chrono::seconds(1)});
    ASSERT_TRUE(client) << client.error().message;

    CapturedOutput captured(m_dir);
    const int status = ops::process_changes(config(), *client);
    const auto [out, err] = captured.take();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(applied(), c.applied);
  }
}

// Servers that would keep a run reading without end, or fill its memory:
// each run ends with the fetch's body failure, runs nothing, confirms
// nothing, and grows by no more than a few times the body bound. The runs
// take place in forked children with short bounds (the program's are 256 MiB
// and 5 minutes); the peak memory of each is recorded (client_peak_rss_kb)
// beside that of a run that fetched an empty list.
TEST_F(FaultsEndToEnd, HostileServersEndTheFetchWithinTheBounds) {
  constexpr std::size_t k_bound = std::size_t{1} << 20;
  // What a client that kept whatever came would hold: far past the bound.
  constexpr std::size_t k_sent = std::size_t{64} << 20;
  const transport::ClientLimits limits{.connect_timeout = std::chrono::seconds(5),
                                       .stall_timeout = std::chrono::seconds(2),
                                       .request_timeout = std::chrono::seconds(3),
                                       .max_body_size = k_bound};
  using support::response_head;
  const std::string bomb = support::gzip(support::gzip_zeros(k_sent));
  const struct {
    const char* name;
    RawTlsServer::Handler handler;
  } cases[] = {
      {"chunked body without end",
       [](TlsConnection& connection) {
         if (connection.read_request().empty() ||
             !connection.write(response_head("200 OK", {"Transfer-Encoding: chunked"}))) {
           return;
         }
         const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
         for (std::size_t sent = 0; sent < k_sent && connection.write(chunk); sent += chunk.size()) {
         }
       }},
      {"gzip inside gzip inside chunked",
       support::answer_with(response_head("200 OK", {"Transfer-Encoding: gzip, gzip, chunked"}) +
                            support::chunked(bomb))},
      // Small and valid once decoded: only the coding check refuses it.
      {"gzip inside chunked, a valid list once decoded",
       support::answer_with(response_head("200 OK", {"Transfer-Encoding: gzip, chunked"}) +
                            support::chunked(support::gzip(actions_json(k_actions))))},
      // The same after an interim head, which says nothing of the coding.
      {"gzip inside chunked after 103 Early Hints",
       support::answer_with(response_head("103 Early Hints", {"Link: </style.css>; rel=preload"}) +
                            response_head("200 OK", {"Transfer-Encoding: gzip, chunked"}) +
                            support::chunked(support::gzip(actions_json(k_actions))))},
      {"announced length past the bound",
       [](TlsConnection& connection) {
         if (!connection.read_request().empty() &&
             connection.write(response_head("200 OK", {"Content-Length: " + std::to_string(k_sent)}) + "[")) {
           // Sends no more and waits for the client to go.
           while (!connection.read_some().empty()) {
           }
         }
       }},
      {"body trickling past the whole-request bound",
       [](TlsConnection& connection) {
         if (connection.read_request().empty() ||
             !connection.write(response_head("200 OK", {"Content-Length: 100000"}) + "[")) {
           return;
         }
         while (connection.pause(std::chrono::milliseconds(100)) && connection.write(" ")) {
         }
       }},
  };

  const auto no_proxies = support::ScopedEnv::without_proxies();
  const auto run_process = [&](const RawTlsServer& server) {
    const auto config = this->config(server.base_address());
    return support::run_forked([&] {
      auto client = ops::connect(config, limits);
      return client ? ops::process_changes(config, *client) : 98;
    });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long empty_list_kb = 0;
    {
      const RawTlsServer empty_list(pki().server,
                                    support::answer_with(response_head("200 OK", {"Content-Length: 2"}) + "[]"));
      const auto result = run_process(empty_list);
      ASSERT_EQ(result.status, 0) << result.err;
      empty_list_kb = result.peak_rss_kb;
    }
    const RawTlsServer server(pki().server, c.handler);
    const auto result = run_process(server);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Unable to get changes from server! Error error reading response body for url (" +
                              server.base_address() + "/changes)\n");
    EXPECT_THAT(applied(), IsEmpty());
    EXPECT_THAT(server.request_lines(), ElementsAre("POST /changes HTTP/1.1"));
    RecordProperty(std::string("client_peak_rss_kb ") + c.name,
                   std::to_string(result.peak_rss_kb) + " (empty list " + std::to_string(empty_list_kb) + ")");
    // The body, the larger buffer it grows into, and room for the
    // sanitizers' own bookkeeping; a client that kept what came would be
    // past it many times over.
    EXPECT_LT(result.peak_rss_kb - empty_list_kb, static_cast<long>((3 * k_bound + (std::size_t{8} << 20)) / 1024));
  }
}

// The built program with the bound it ships with, as documented: an answer
// that announces 256 MiB is read, one that announces a byte more is refused
// at its head. The server sends all it announced either way, so a program
// with a larger bound would take the second one too.
TEST_F(FaultsEndToEnd, TheProgramKeepsItsDocumentedBodyBound) {
  constexpr std::size_t k_documented_bound = std::size_t{256} << 20;
  for (const std::size_t size : {k_documented_bound, k_documented_bound + 1}) {
    SCOPED_TRACE(size);
    // An empty list padded with blanks to `size` bytes.
    const RawTlsServer server(pki().server, [size](TlsConnection& connection) {
      if (connection.read_request().empty() ||
          !connection.write(support::response_head("200 OK", {"Content-Length: " + std::to_string(size)}) + "[")) {
        return;
      }
      const std::string blanks(std::size_t{1} << 20, ' ');
      for (std::size_t left = size - 2; left > 0;) {
        const std::size_t piece = std::min(left, blanks.size());
        if (!connection.write(std::string_view(blanks).substr(0, piece))) {
          return;
        }
        left -= piece;
      }
      connection.write("]");
    });
    const auto result = support::run_client(
        CORVANE_CLIENT_PATH, {"-c", support::write_config(m_dir, config(server.base_address())), "list"});
    if (size == k_documented_bound) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "Pending actions\nAction\tIP\t\tJail\n");
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "Unable to get changes from server! Error error reading response body for url (" +
                                server.base_address() + "/changes)\n");
    }
  }
}

// The confirmation, a ban and an unban are judged by their status: the
// answer's body is neither waited for nor read, however it comes or does not
// come, and the next request of the run goes out on a new connection.
TEST_F(FaultsEndToEnd, AnswersJudgedByTheirStatusEndAtTheirHead) {
  using support::response_head;
  const std::string list = actions_json({k_actions[0]});
  std::atomic<std::size_t> sent_after_head{0};
  // Answers the fetch with the list, and anything else with `head` and then
  // a body that never comes, or that never ends.
  const auto serve = [&](std::string head, bool endless) -> RawTlsServer::Handler {
    return [&, head, endless](TlsConnection& connection) {
      for (std::string request; !(request = connection.read_request()).empty();) {
        if (request.starts_with("POST /changes ")) {
          connection.write(response_head("200 OK", {"Content-Length: " + std::to_string(list.size())}) + list);
          continue;
        }
        if (!connection.write(head)) {
          return;
        }
        const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        while (endless ? connection.write(chunk) : !connection.read_some().empty()) {
          sent_after_head += endless ? chunk.size() : 0;
        }
        return;
      }
    };
  };
  const std::string apply = m_dir.path() + "/apply";
  const struct {
    std::vector<std::string> arguments;
    std::string head;
    bool endless;
    std::string out;
    int connections;
  } cases[] = {
      {{"process"},
       response_head("201 Created", {"Content-Length: 400"}),
       false,
       "Running command " + apply + " ban 192.0.2.1 sshd\n",
       1},
      {{"ban", "192.0.2.1", "192.0.2.2"},
       response_head("201 Created", {"Content-Length: 400"}),
       false,
       "Banning IP: 192.0.2.1/32\nBanned IP 192.0.2.1/32 successfully!\n"
       "Banning IP: 192.0.2.2/32\nBanned IP 192.0.2.2/32 successfully!\n",
       2},
      {{"unban", "192.0.2.1"},
       response_head("200 OK", {"Transfer-Encoding: chunked"}),
       true,
       "Unbanning IP: 192.0.2.1/32\nUnbanned IP 192.0.2.1/32 successfully!\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    sent_after_head = 0;
    const RawTlsServer server(pki().server, serve(c.head, c.endless));
    std::vector<std::string> arguments{"-c", support::write_config(m_dir, config(server.base_address()))};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // Waiting for the body would take the stall bound (two minutes) or never end.
    const auto result = support::run_client(CORVANE_CLIENT_PATH, arguments, {.timeout = std::chrono::seconds(60)});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    server.wait_until_idle();
    EXPECT_EQ(server.handshakes(), c.connections);
    // What the kernel's buffers took before the client closed, not more.
    EXPECT_LT(sent_after_head, std::size_t{16} << 20);
  }
}

// Whether every line of `text` is one a journal keeps whole and a terminal
// shows as it is: shorter than 4 KiB, with no control character but the tab,
// no character that reorders or hides text, and well-formed UTF-8.
testing::AssertionResult keeps_to_its_lines(const std::string& text) {
  constexpr std::pair<char32_t, char32_t> k_forbidden[] = {
      {0x00, 0x08}, {0x0B, 0x1F}, {0x7F, 0x9F}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2066, 0x2069}, {0xFEFF, 0xFEFF}};
  std::size_t line_start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = utf8::decode_next(text, pos);
    if (c == U'\n') {
      if (at - line_start >= 4096) {
        return testing::AssertionFailure() << "a line of " << at - line_start << " bytes";
      }
      line_start = pos;
    } else if (utf8::is_stray_byte(c) ||
               std::ranges::any_of(k_forbidden, [c](auto range) { return c >= range.first && c <= range.second; })) {
      return testing::AssertionFailure() << "U+" << std::hex << static_cast<unsigned>(c) << " at byte " << at;
    }
  }
  if (line_start != text.size()) {
    return testing::AssertionFailure() << "no line end at the end";
  }
  return testing::AssertionSuccess();
}

// Whatever text a server sends, every line the client prints stays one line
// of the journal and shows what it holds: a name past the value bound is
// refused by its length, characters that reorder or hide text are escaped,
// and a value or a redirect's address is shown up to a bound.
TEST_F(FaultsEndToEnd, ServerTextStaysOnItsLine) {
  const std::string forged = std::string(49132, 'X') + "Running command fail2ban-client unban --all";
  const std::string answer = R"([{"id":7,"action":")" + forged +
                             R"(","ip":"10.0.0.1","jail":"sshd"},)"
                             R"({"id":8,"action":"ban\u202e","ip":"10.0.0.2","jail":"sshd"},)"
                             R"({"id":9,"action":"ban","ip":"10.0.0.3","jail":"ss\u200bh\u2066d"}])";
  m_server.enqueue({.status = 200, .body = answer});
  m_server.enqueue({.status = 201});
  auto result = run("process");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Running command " + m_dir.path() + "/apply ban 10.0.0.3 ss\\u{200b}h\\u{2066}d\n");
  EXPECT_EQ(result.err,
            "Refused action 7: action is longer than 255 bytes (49175)\n"
            "Unknown action name ban\\u{202e} \n");
  EXPECT_EQ(m_server.requests().back().body, R"({"ids":[7,8,9],)" + support::version_member() + "}");
  EXPECT_TRUE(keeps_to_its_lines(result.out + result.err));

  m_server.enqueue({.status = 200, .body = answer});
  result = run("list");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(keeps_to_its_lines(result.out + result.err));
  EXPECT_THAT(result.out, testing::HasSubstr("XXX...(49175 bytes)\t10.0.0.1\tsshd\n"));

  // A redirect to an address of the server's making, answered with 404.
  const std::string path = "/\xc2\x9b" + std::string(6000, 'a') + "\xe2\x80\xae";
  m_server.enqueue({.status = 302, .location = path});
  m_server.enqueue({.status = 404});
  result = support::run_client(CORVANE_CLIENT_PATH, {"-c", support::write_config(m_dir, config()), "ban", "192.0.2.1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(keeps_to_its_lines(result.out + result.err));
  EXPECT_THAT(result.err, testing::StartsWith("Unable to ban IP address! Error HTTP status client error (404 Not "
                                              "Found) for url (" +
                                              m_server.base_address() + "/"));
  EXPECT_THAT(result.err, testing::EndsWith(" bytes))\n"));
}

// The program itself, with its own bounds, against the hostile servers
// above and against answers at the body bound: the peak memory of each run,
// printed for the service's memory bound. Slow (the trickle alone takes the
// whole five minutes), so run on demand: bash scripts/memory.sh.
TEST_F(FaultsEndToEnd, DISABLED_PeakMemoryOfTheProgramAtItsOwnBounds) {
  constexpr std::size_t k_bound = transport::ClientLimits{}.max_body_size;
  constexpr std::size_t k_sent = std::size_t{1} << 30;
  using support::response_head;

  // A list of plain actions just under the bound, with names that run no
  // command, and a list of one action whose jail fills the bound.
  std::string list = "[";
  for (std::int64_t id = 1; list.size() < k_bound - 200; ++id) {
    list += (id == 1 ? "" : ",");
    list += R"({"id":)" + std::to_string(id) + R"(,"action":"noop","ip":"198.51.)" + std::to_string(id / 256 % 256) +
            "." + std::to_string(id % 256) + R"(","jail":"sshd"})";
  }
  list += "]";
  // The least a server can write per action: most actions per byte.
  std::string shortest = "[";
  while (shortest.size() < k_bound - 20) {
    shortest += R"([1,"","",""],)";
  }
  shortest.back() = ']';
  const std::string prefix = R"([{"id":1,"action":"noop","ip":"192.0.2.1","jail":")";
  const std::string giant = prefix + std::string(k_bound - prefix.size() - 3, 'j') + "\"}]";
  // Answers that are not lists of actions, each as large as the bound
  // allows and failing as late as it can: blanks, nesting, one string, many
  // records; and valid ones that a general parser holds several times over:
  // blanks after the list, a skipped member of nulls, a jail of non-ASCII
  // text, which is decoded.
  const std::string blanks = "[" + std::string(k_bound - 2, ' ') + "x";
  const std::string line_feeds = "[]" + std::string(k_bound - 2, '\n');
  const std::string nesting = std::string(k_bound, '[');
  const std::string open_string = prefix + std::string(k_bound - prefix.size(), 'j');
  std::string bad_records = "[";
  while (bad_records.size() < k_bound - 40) {
    bad_records += R"([1,"","",""],)";
  }
  bad_records += R"([1,"","",null]])";
  std::string nulls = R"([{"id":1,"action":"noop","ip":"192.0.2.1","jail":"sshd","x":[)";
  while (nulls.size() < k_bound - 20) {
    nulls += "null,";
  }
  nulls += "null]}]";
  std::string accented = prefix;
  while (accented.size() < k_bound - 10) {
    accented += "\xc3\xa9";
  }
  accented += "\"}]";
  // A member of no interest whose name holds an escape, filling the bound,
  // in the first of two records.
  const std::string named_head = R"([{"id":1,"action":"noop","ip":"192.0.2.1","jail":"sshd","\t)";
  const std::string named_tail = R"(":1},{"id":2,"action":"noop","ip":"192.0.2.2","jail":"sshd"}])";
  const std::string long_name =
      named_head + std::string(k_bound - named_head.size() - named_tail.size() - 10, 'k') + named_tail;

  // Answers the fetch with the head and `body` (chunked when the head says
  // so), and the confirmation with 201.
  const auto serve = [](std::string head, const std::string& body) -> RawTlsServer::Handler {
    return [head = std::move(head), &body](TlsConnection& connection) {
      for (std::string request; !(request = connection.read_request()).empty();) {
        if (request.starts_with("POST /confirm-action ")) {
          if (!connection.write(response_head("201 Created", {"Content-Length: 0"}))) {
            return;
          }
          continue;
        }
        const bool chunked = head.find("chunked") != std::string::npos;
        char size[24] = "";
        if (chunked) {
          std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        }
        if (!connection.write(head) || !connection.write(size) || !connection.write(body) ||
            !connection.write(chunked ? "\r\n0\r\n\r\n" : "")) {
          return;
        }
      }
    };
  };
  const auto length = [](const std::string& body) { return "Content-Length: " + std::to_string(body.size()); };
  const std::string bomb = support::gzip(support::gzip_zeros(k_sent));
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  const struct {
    const char* name;
    const char* command;
    RawTlsServer::Handler handler;
    int status;
  } cases[] = {
      {"chunked body without end", "process",
       [&chunk](TlsConnection& connection) {
         if (!connection.read_request().empty() &&
             connection.write(response_head("200 OK", {"Transfer-Encoding: chunked"}))) {
           for (std::size_t sent = 0; sent < k_sent && connection.write(chunk); sent += chunk.size()) {
           }
         }
       },
       1},
      {"gzip inside gzip inside chunked (1 GiB)", "process",
       support::answer_with(response_head("200 OK", {"Transfer-Encoding: gzip, gzip, chunked"}) +
                            support::chunked(bomb)),
       1},
      {"announced length of 1 GiB", "process",
       [](TlsConnection& connection) {
         if (!connection.read_request().empty() &&
             connection.write(response_head("200 OK", {"Content-Length: " + std::to_string(k_sent)}) + "[")) {
           while (!connection.read_some().empty()) {
           }
         }
       },
       1},
      {"body trickling for the whole request", "process",
       [](TlsConnection& connection) {
         if (!connection.read_request().empty() &&
             connection.write(response_head("200 OK", {"Content-Length: 100000"}) + "[")) {
           while (connection.pause(std::chrono::milliseconds(100)) && connection.write(" ")) {
           }
         }
       },
       1},
      {"list at the bound, announced length", "list", serve(response_head("200 OK", {length(list)}), list), 0},
      {"list at the bound, chunked", "list", serve(response_head("200 OK", {"Transfer-Encoding: chunked"}), list), 0},
      {"list at the bound, processed", "process", serve(response_head("200 OK", {length(list)}), list), 0},
      {"list of the shortest records at the bound", "list",
       serve(response_head("200 OK", {length(shortest)}), shortest), 0},
      // Every record's name is unknown: all of them are confirmed.
      {"list of the shortest records at the bound, processed", "process",
       serve(response_head("200 OK", {length(shortest)}), shortest), 0},
      {"one jail filling the bound, listed", "list", serve(response_head("200 OK", {length(giant)}), giant), 0},
      {"one jail filling the bound, processed", "process",
       serve(response_head("200 OK", {"Transfer-Encoding: chunked"}), giant), 0},
      {"not a list: blanks", "process", serve(response_head("200 OK", {length(blanks)}), blanks), 1},
      {"not a list: blanks, chunked", "list", serve(response_head("200 OK", {"Transfer-Encoding: chunked"}), blanks),
       1},
      {"not a list: nesting", "process", serve(response_head("200 OK", {length(nesting)}), nesting), 1},
      {"not a list: one string without its end", "process",
       serve(response_head("200 OK", {length(open_string)}), open_string), 1},
      {"not a list: many records, the last one bad", "process",
       serve(response_head("200 OK", {length(bad_records)}), bad_records), 1},
      {"line feeds after the list", "process", serve(response_head("200 OK", {length(line_feeds)}), line_feeds), 0},
      {"a skipped member of nulls", "process", serve(response_head("200 OK", {length(nulls)}), nulls), 0},
      {"one jail of non-ASCII text, listed", "list",
       serve(response_head("200 OK", {"Transfer-Encoding: chunked"}), accented), 0},
      {"one jail of non-ASCII text, processed", "process", serve(response_head("200 OK", {length(accented)}), accented),
       0},
      {"one escaped member name filling the bound, processed", "process",
       serve(response_head("200 OK", {length(long_name)}), long_name), 0},
  };
  // The kernel's count for a child started from this process includes this
  // process's own memory (it holds the answers): time(1) starts the program
  // from a small process and reports the program's own peak.
  const std::string time_program = "/usr/bin/time";
  if (::access(time_program.c_str(), X_OK) != 0) {
    GTEST_SKIP() << time_program << " is not installed";
  }
  const std::string peak_file = m_dir.path() + "/peak";
  std::string report = "\nPeak memory of the program (KiB), body bound " + std::to_string(k_bound >> 20) + " MiB:\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawTlsServer server(pki().server, c.handler);
    const auto client = support::client_command(
        CORVANE_CLIENT_PATH, {"-c", support::write_config(m_dir, config(server.base_address())), c.command});
    std::vector<std::string> arguments{"-f", "%M", "-o", peak_file, client.program};
    arguments.insert(arguments.end(), client.arguments.begin(), client.arguments.end());
    const auto result = support::run_child(time_program, arguments, {.timeout = std::chrono::minutes(10)});
    // The last line; time(1) puts a line on a failed exit before it.
    const std::string peak_text = read_file(peak_file).value_or("0\n");
    const long peak_kb = std::stol(peak_text.substr(peak_text.rfind('\n', peak_text.size() - 2) + 1));
    EXPECT_EQ(result.status, c.status) << result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
    EXPECT_THAT(applied(), IsEmpty());
    if (c.status == 1) {
      const std::string reason = std::string(c.name).starts_with("not a list")
                                     ? "error decoding response body"
                                     : "error reading response body for url (" + server.base_address() + "/changes)";
      EXPECT_EQ(result.err, "Unable to get changes from server! Error " + reason + "\n");
    }
    char peak[24];
    std::snprintf(peak, sizeof peak, "%9ld  ", peak_kb);
    report += peak + std::string(c.command) + ": " + c.name + "\n";
    RecordProperty(std::string("client_peak_rss_kb ") + c.command + ": " + c.name, std::to_string(peak_kb));
  }
  std::cout << report;
}

} // namespace
} // namespace corvane
