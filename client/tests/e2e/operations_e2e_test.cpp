/*
 * Runs the real client binary as a child process against a scripted TLS server and checks what can
 * be seen from outside: exit status, both output streams, the requests received and the local
 * commands started. A test first queues the server's answers in the order the client will ask for
 * them, then calls the fixture's run helper, then compares exact texts. The configuration file,
 * the command log and the server's record of requests last for the whole test. Tests that start
 * the client several times therefore count requests and log lines from a mark taken before each
 * run, or keep a running total.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/client_command.h"
#include "support/config_file.h"
#include "support/namespaces.h"
#include "support/pki.h"
#include "support/pki_fixture.h"
#include "support/sockets.h"
#include "support/tls_server.h"
#include "support/version_json.h"

namespace corvane {
namespace {

using support::CannedAnswer;
using support::ChildResult;
using support::ScratchDir;
using support::TestPki;
using support::TlsServer;
using testing::ElementsAre;
using testing::IsEmpty;

// A bare JSON member without braces or comma. The expected bodies below supply those around it,
// and it comes last in each of them.
const std::string k_version = support::version_member();

// Gives the text as a JSON string with its quotes. Quotes, newlines and control characters, a NUL
// included, come out escaped, so hostile values stay inside their string. The dump throws on text
// that is not valid UTF-8, so test values must be valid.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// The client against a mutual-TLS server on loopback. The three local
// commands are one recording script that writes its arguments to a log and
// fails for the address 192.0.2.99.
class OperationsEndToEnd : public support::PkiFixture<> {
protected:
  // The order matters: the recorder's text contains the log's path, and the configuration contains
  // the recorder's path. The log itself is not created here; the first command that runs creates
  // it by appending.
  void SetUp() override {
    m_log = m_dir.path() + "/commands.log";
    // The script logs before it tests, so a failing command leaves its line too. "$*" joins the
    // arguments with blanks, which means the log cannot show where one argument ends. The last
    // test gives the script its exit status, and $2 is the address because the templates put a
    // fixed word first.
    m_recorder =
        m_dir.write("record", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + m_log + "'\n[ \"$2\" != 192.0.2.99 ]\n", 0755);
    write_config(m_server.base_address(), recording_commands(m_recorder));
  }

  // The fixed first word tells in the log which of the three configured commands was started,
  // since they share one program. The client fills in the two placeholders for each action.
  static config::CommandTemplate command(const std::string& program, const std::string& first_argument) {
    return {program, {first_argument, "{ip}", "{jail}"}};
  }

  // The initialisers are positional: ban, unban, unban-all. Swapping two of them would still
  // compile and would show up as wrong first words in the log.
  static config::Fail2BanCommands recording_commands(const std::string& program) {
    return {command(program, "ban"), command(program, "unban"), command(program, "unban-all")};
  }

  // Tests call this again to replace the configuration from SetUp. It has to happen before run(),
  // which passes whatever path m_config holds at that moment.
  void write_config(const std::string& address, const config::Fail2BanCommands& commands) {
    auto config = pki().config(m_dir, address);
    config.fail2ban_commands = commands;
    m_config = support::write_config(m_dir, config);
  }

  // The configuration option goes in front of the command word, so callers pass just the command
  // and its own arguments.
  ChildResult run(std::vector<std::string> arguments, const support::ChildOptions& options = {}) {
    arguments.insert(arguments.begin(), {"-c", m_config});
    return support::run_client(CORVANE_CLIENT_PATH, arguments, options);
  }

  // The arguments each command was started with, one line per command.
  std::vector<std::string> commands_run() const {
    // Before the first command there is no log file. The stream then fails to open, the loop ends
    // at once and the result is empty, which is what the tests that expect no command rely on.
    std::ifstream log(m_log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  // The line the client prints before it starts a command. The arguments are joined with single
  // blanks, so an empty jail leaves a blank at the end, as in "unban-all", the address, a blank
  // and the newline.
  std::string announced(const std::string& arguments) const {
    return "Running command " + m_recorder + " " + arguments + "\n";
  }

  std::string url(const std::string& path) const { return m_server.base_address() + path; }

  ScratchDir m_dir;
  // The initialiser calls pki() of the base class, which is complete before any member is built.
  // Queued answers and recorded requests belong to this one object and carry over from one run to
  // the next within a test.
  TlsServer m_server{pki().server, pki().root};
  std::string m_config;
  std::string m_recorder;
  std::string m_log;
};

// Writes the members in a fixed order and passes the three texts through quoted(). The id is
// signed and 64 bits wide, so negative ids can be tested.
std::string action_json(std::int64_t id, const std::string& name, const std::string& ip, const std::string& jail) {
  return R"({"id":)" + std::to_string(id) + R"(,"action":)" + quoted(name) + R"(,"ip":)" + quoted(ip) + R"(,"jail":)" +
         quoted(jail) + "}";
}

// The ids are pasted in as written, so "7,-4,9" gives an array of those three numbers in that
// order. Bodies are compared as text, which makes the order of the ids part of the check.
std::string confirm_body(const std::string& ids) { return R"({"ids":[)" + ids + "]," + k_version + "}"; }

TEST_F(OperationsEndToEnd, ProcessAppliesActionsInOrderAndConfirmsThem) {
  // The ids are neither sorted nor all positive, one jail holds a blank and one is empty. A client
  // that sorted the actions, read ids as unsigned or dropped empty arguments would fail here.
  m_server.enqueue({200, "[" + action_json(7, "ban", "192.0.2.7", "sshd") + "," +
                             action_json(-4, "unban", "2001:db8::1", "ssh jail") + "," +
                             action_json(9, "unban-all", "10.0.0.1", "") + "]"});
  m_server.enqueue({201});

  const auto result = run({"process"});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, announced("ban 192.0.2.7 sshd") + announced("unban 2001:db8::1 ssh jail") +
                            announced("unban-all 10.0.0.1 "));
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(commands_run(), ElementsAre("ban 192.0.2.7 sshd", "unban 2001:db8::1 ssh jail", "unban-all 10.0.0.1 "));
  const auto requests = m_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // For process the fetch is a POST that carries the version; list asks for the same path with a
  // GET and an empty body.
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/changes");
  EXPECT_EQ(requests[0].body, "{" + k_version + "}");
  EXPECT_EQ(requests[1].target, "/confirm-action");
  EXPECT_EQ(requests[1].body, confirm_body("7,-4,9"));
  // The same client port on both requests means that the confirmation travelled over the
  // connection that the fetch had opened.
  EXPECT_EQ(requests[1].client_port, requests[0].client_port) << "one connection for the run";
}

TEST_F(OperationsEndToEnd, ProcessWithNothingPendingSendsNoConfirmation) {
  m_server.enqueue({200, "[]"});
  const auto result = run({"process"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(m_server.requests().size(), 1u);
}

TEST_F(OperationsEndToEnd, ProcessReportsUnknownNamesAndStillConfirmsThem) {
  // Names match exactly: a capital letter or an underscore in place of the hyphen makes an action
  // unknown. The fetch is answered with 201 here and its body is still read, while a confirmation
  // has to be answered with exactly 201.
  m_server.enqueue({201, "[" + action_json(1, "Ban", "192.0.2.1", "sshd") + "," +
                             action_json(2, "unban_all", "192.0.2.2", "sshd") + "]"});
  m_server.enqueue({201});

  const auto result = run({"process"});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  // Each of these lines ends with a blank before its newline, and the comparison is exact.
  EXPECT_EQ(result.err, "Unknown action name Ban \nUnknown action name unban_all \n");
  EXPECT_THAT(commands_run(), IsEmpty());
  const auto requests = m_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, confirm_body("1,2"));
}

// A value that could become an option of the local program or forge a line
// runs nothing; it is reported on one line and confirmed, and the actions
// behind it still run.
TEST_F(OperationsEndToEnd, ProcessRefusesHostileValuesAndStillConfirmsThem) {
  using namespace std::string_literals;
  // Nine actions, of which 1, 7 and 9 run. A full-length prefix (/32 or /128) is taken off before
  // the command sees the address and IPv6 is written in lower case, while /0 stays because it
  // names a network. Action 6 needs the s suffix: as a plain literal its address would end at the
  // NUL and pass as valid.
  m_server.enqueue(
      {200, "[" + action_json(1, "ban", "203.0.113.7/32", "sshd") + "," + action_json(2, "unban", "--all", "sshd") +
                "," + action_json(3, "ban", "203.0.113.8\nRunning command /bin/rm -rf /", "sshd") + "," +
                action_json(4, "unban-all", "0.0.0.0/0", "-x") + "," +
                action_json(5, "Ban\x1b[2J", "203.0.113.9", "sshd") + "," +
                action_json(6, "ban", "203.0.113.9\0"s, "sshd") + "," + action_json(7, "unban", "2001:DB8::7/128", "") +
                "," + action_json(8, "ban", "host.example", "sshd") + "," +
                action_json(9, "unban-all", "0.0.0.0/0", "sshd") + "]"});
  m_server.enqueue({201});

  const auto result = run({"process"});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, announced("ban 203.0.113.7 sshd") + announced("unban 2001:db8::7 ") +
                            announced("unban-all 0.0.0.0/0 sshd"));
  // The newline inside action 3 is shown as a backslash and an n, so the forged announcement
  // cannot begin a line of its own. Action 4 has a valid network and is refused for its jail.
  // Refusals go to standard error in the order of the actions.
  EXPECT_EQ(result.err,
            "Refused action 2: ip \"--all\" starts with \"-\"\n"
            "Refused action 3: ip \"203.0.113.8\\nRunning command /bin/rm -rf /\" holds a control character\n"
            "Refused action 4: jail \"-x\" starts with \"-\"\n"
            "Unknown action name Ban\\u{1b}[2J \n"
            "Refused action 6: ip \"203.0.113.9\\u{0}\" holds a control character\n"
            "Refused action 8: ip \"host.example\" is not an address or network\n");
  EXPECT_THAT(commands_run(), ElementsAre("ban 203.0.113.7 sshd", "unban 2001:db8::7 ", "unban-all 0.0.0.0/0 sshd"));
  const auto requests = m_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Refused and unknown actions are confirmed along with the applied ones, so the server has no
  // reason to send them again.
  EXPECT_EQ(requests[1].body, confirm_body("1,2,3,4,5,6,7,8,9"));
}

// A failing command ends the run: the ids handled before it are confirmed,
// and nothing at all when it was the first.
TEST_F(OperationsEndToEnd, FailedCommandStopsTheRunAndOnlyHandledIdsAreConfirmed) {
  // `failing` is the id, counted from 1, of the action whose command fails. An empty `confirmed`
  // means that no confirmation request may be sent at all.
  struct Case {
    int actions;
    int failing;
    std::optional<std::string> confirmed;
  };
  // In the first case actions 1 and 2 succeed, 3 fails, and 4 and 5 are never started: three
  // announcements, three log lines, ids 1 and 2 confirmed. In the second the only action fails, so
  // the fetch is the single request.
  for (const Case& test : {Case{5, 3, "1,2"}, Case{1, 1, std::nullopt}}) {
    SCOPED_TRACE("action " + std::to_string(test.failing) + " of " + std::to_string(test.actions) + " fails");
    const auto requests_before = m_server.requests().size();
    const auto commands_before = commands_run().size();
    std::string actions = "[";
    std::string announcements;
    for (int id = 1; id <= test.actions; ++id) {
      const std::string ip = id == test.failing ? "192.0.2.99" : "192.0.2." + std::to_string(id);
      actions += (id > 1 ? "," : "") + action_json(id, "ban", ip, "sshd");
      // The announcement comes before the start of the command, so the failing action has one too,
      // and those behind it have none.
      if (id <= test.failing) {
        announcements += announced("ban " + ip + " sshd");
      }
    }
    m_server.enqueue({200, actions + "]"});
    // The second answer is queued just where a confirmation is due. A leftover answer would
    // otherwise be the first in the queue when the next case fetches its actions.
    if (test.confirmed) {
      m_server.enqueue({201});
    }

    const auto result = run({"process"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, announcements);
    EXPECT_EQ(result.err, "Unable to run previous command. Error: Return status is not successful!\n");
    EXPECT_EQ(commands_run().size() - commands_before, static_cast<std::size_t>(test.failing));
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size() - requests_before, test.confirmed ? 2u : 1u);
    if (test.confirmed) {
      EXPECT_EQ(requests.back().body, confirm_body(*test.confirmed));
    }
  }
}

// With a batch, consecutive bans share one call. A shared call that fails
// runs its actions one by one, so the run ends where it would without
// batching: the recorder fails for 192.0.2.99 in any call, and for
// 192.0.2.98 only in a call it shares.
TEST_F(OperationsEndToEnd, FailedSharedCallRunsItsActionsOneByOne) {
  // `calls` lists the expected argument lines in the order of the starts, the failed shared calls
  // included. It serves for both the announcements and the log.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> actions; // name and ip, ids from 1
    std::vector<std::string> calls;
    std::string err;
    std::optional<std::string> confirmed;
  };
  // The batch size is 4. In the first case ids 1 to 4 share a call that fails, then 1 succeeds
  // alone and 2 fails alone, so 3 and 4 are not retried and 5 is never reached; id 1 has been run
  // twice and is confirmed. In the last case the refused id 3 and the unknown id 5 each close the
  // call before them, 6 to 9 fill a whole batch, and 10 is left for a call of its own.
  const Case cases[] = {
      {"a shared call that fails: the first action that fails alone stops the run",
       {{"ban", "192.0.2.1"}, {"ban", "192.0.2.99"}, {"ban", "192.0.2.3"}, {"ban", "192.0.2.4"}, {"ban", "192.0.2.5"}},
       {"ban 192.0.2.1 192.0.2.99 192.0.2.3 192.0.2.4 sshd", "ban 192.0.2.1 sshd", "ban 192.0.2.99 sshd"},
       "Unable to run previous command. Error: Return status is not successful!\n",
       "1"},
      {"the first of a shared call fails alone: nothing confirmed",
       {{"ban", "192.0.2.99"}, {"ban", "192.0.2.2"}},
       {"ban 192.0.2.99 192.0.2.2 sshd", "ban 192.0.2.99 sshd"},
       "Unable to run previous command. Error: Return status is not successful!\n",
       std::nullopt},
      {"a shared call that fails while each of its actions succeeds alone",
       {{"ban", "192.0.2.1"}, {"ban", "192.0.2.98"}, {"ban", "192.0.2.3"}, {"unban", "192.0.2.1"}},
       {"ban 192.0.2.1 192.0.2.98 192.0.2.3 sshd", "ban 192.0.2.1 sshd", "ban 192.0.2.98 sshd", "ban 192.0.2.3 sshd",
        "unban 192.0.2.1 sshd"},
       "",
       "1,2,3,4"},
      {"refused and unknown actions end a shared call and are confirmed in their place",
       {{"ban", "192.0.2.1"},
        {"ban", "192.0.2.2"},
        {"ban", "-x"},
        {"ban", "192.0.2.4"},
        {"Ban", "192.0.2.5"},
        {"ban", "192.0.2.6"},
        {"ban", "192.0.2.7"},
        {"ban", "192.0.2.8"},
        {"ban", "192.0.2.9"},
        {"ban", "192.0.2.10"}},
       {"ban 192.0.2.1 192.0.2.2 sshd", "ban 192.0.2.4 sshd", "ban 192.0.2.6 192.0.2.7 192.0.2.8 192.0.2.9 sshd",
        "ban 192.0.2.10 sshd"},
       "Refused action 3: ip \"-x\" starts with \"-\"\nUnknown action name Ban \n",
       "1,2,3,4,5,6,7,8,9,10"},
  };
  // The loop looks at every argument because a shared call places several addresses between the
  // first word and the jail. A call for one address has exactly three arguments, which is how the
  // second rule tells a lone call from a shared one. The log line is written before either rule
  // can end the script.
  const std::string recorder = m_dir.write("record-batch",
                                           "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + m_log +
                                               "'\nfor a; do\n  [ \"$a\" != 192.0.2.99 ] || exit 1\n"
                                               "  [ \"$a\" != 192.0.2.98 ] || [ $# -eq 3 ] || exit 1\ndone\n",
                                           0755);
  // Batches are set for ban and unban, and unban-all keeps its default. The announcements below
  // are built from this local recorder, since announced() names the one from SetUp.
  auto commands = recording_commands(recorder);
  commands.ban_command.batch = 4;
  commands.unban_command.batch = 4;
  write_config(m_server.base_address(), commands);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto requests_before = m_server.requests().size();
    const auto commands_before = commands_run().size();
    std::string actions;
    for (std::size_t i = 0; i < test.actions.size(); ++i) {
      actions += (i > 0 ? "," : "") +
                 action_json(static_cast<std::int64_t>(i + 1), test.actions[i].first, test.actions[i].second, "sshd");
    }
    m_server.enqueue({200, "[" + actions + "]"});
    if (test.confirmed) {
      m_server.enqueue({201});
    }

    const auto result = run({"process"});

    // The expected status follows from the expected text: a message that begins with "Unable"
    // ended the run with 1, whereas refusals, unknown names or no message at all go with 0.
    EXPECT_EQ(result.status, test.err.starts_with("Unable") ? 1 : 0);
    std::string announcements;
    for (const auto& call : test.calls) {
      announcements += "Running command " + recorder + " " + call + "\n";
    }
    EXPECT_EQ(result.out, announcements);
    EXPECT_EQ(result.err, test.err);
    auto calls = commands_run();
    // Drops the lines of earlier cases, because the log grows through the whole test.
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(commands_before));
    EXPECT_EQ(calls, test.calls);
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size() - requests_before, test.confirmed ? 2u : 1u);
    if (test.confirmed) {
      EXPECT_EQ(requests.back().body, confirm_body(*test.confirmed));
    }
  }
}

TEST_F(OperationsEndToEnd, ProcessConfirmationAnswers) {
  struct Case {
    int status;
    std::string out;
    std::string err;
  };
  // Any answer but 201 fails the run, even the successful 200 and 204. Those two are reported on
  // standard output with nothing on standard error; the HTTP errors go to standard error. The
  // error texts stop at the opening bracket, and the check below adds the URL and the rest.
  const Case cases[] = {
      {200, "Unknown status code 200\n", ""},
      {204, "Unknown status code 204\n", ""},
      {500, "", "Unable to confirm changes! Error HTTP status server error (500 Internal Server Error) for url ("},
      {404, "", "Unable to confirm changes! Error HTTP status client error (404 Not Found) for url ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    m_server.enqueue({200, "[" + action_json(1, "ban", "192.0.2.1", "sshd") + "]"});
    m_server.enqueue({c.status});
    const auto result = run({"process"});
    EXPECT_EQ(result.status, 1);
    // The ban has already run by the time the confirmation fails, so its announcement is expected
    // in every case.
    EXPECT_EQ(result.out, announced("ban 192.0.2.1 sshd") + c.out);
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.err, c.err + url("/confirm-action") + ")\n");
    }
  }
}

TEST_F(OperationsEndToEnd, ProcessFetchFailuresRunNothing) {
  struct Case {
    CannedAnswer answer;
    std::string error;
  };
  // The first body is a valid action without the array around it, and the second a valid array
  // with text behind it; neither counts as a list. The 404 carries a valid empty list and is still
  // an error, so the status decides before the body does.
  const Case cases[] = {
      {{200, R"({"id":1,"action":"ban","ip":"192.0.2.1","jail":"sshd"})"}, "error decoding response body"},
      {{200, "[] x"}, "error decoding response body"},
      {{404, "[]"}, "HTTP status client error (404 Not Found) for url (" + url("/changes") + ")"},
      {{503}, "HTTP status server error (503 Service Unavailable) for url (" + url("/changes") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    m_server.enqueue(c.answer);
    const auto result = run({"process"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Unable to get changes from server! Error " + c.error + "\n");
  }
  EXPECT_THAT(commands_run(), IsEmpty());
  // One request per case: a failed fetch is neither repeated nor followed by a confirmation.
  EXPECT_EQ(m_server.requests().size(), std::size(cases));
}

TEST_F(OperationsEndToEnd, ProcessReportsTemplateErrorsAndMissingPrograms) {
  // The ban template names a key that does not exist, and the unban program is a path with no file
  // behind it. The two failures come at different stages, which the standard output shows.
  write_config(
      m_server.base_address(),
      {{"true", {"{ip}", "{host}"}}, command(m_dir.path() + "/missing", "unban"), command(m_recorder, "unban-all")});
  m_server.enqueue({200, "[" + action_json(1, "ban", "192.0.2.1", "sshd") + "]"});
  auto result = run({"process"});
  EXPECT_EQ(result.status, 1);
  // The template is filled in before the announcement, so a bad key leaves standard output empty.
  // The missing program below is found out at its start, after the line has been printed.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Unable to run previous command. Error: Fmt error KeyError(Invalid key: host)\n");

  m_server.enqueue({200, "[" + action_json(2, "unban", "192.0.2.2", "sshd") + "]"});
  result = run({"process"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Running command " + m_dir.path() + "/missing unban 192.0.2.2 sshd\n");
  EXPECT_EQ(result.err, "Unable to run previous command. Error: No such file or directory (os error 2)\n");
  EXPECT_EQ(m_server.requests().size(), 2u) << "nothing confirmed";
}

TEST_F(OperationsEndToEnd, ProcessReadsTheArrayFormOfAnAction) {
  // The array form has no member names: its values stand for id, action, ip and jail by position.
  m_server.enqueue({200, R"([[12,"ban","192.0.2.12","sshd"]])"});
  m_server.enqueue({201});
  const auto result = run({"process"});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(commands_run(), ElementsAre("ban 192.0.2.12 sshd"));
  EXPECT_EQ(m_server.requests().at(1).body, confirm_body("12"));
}

TEST_F(OperationsEndToEnd, ProcessConfirmsALargeListWholeAndInOrder) {
  // The recorder is replaced by a program that just succeeds, so nothing is logged. The number of
  // announcements and the confirmed ids are the evidence instead.
  write_config(m_server.base_address(), recording_commands("true"));
  constexpr int k_count = 10000;
  std::string actions = "[";
  std::string ids;
  for (int id = 0; id < k_count; ++id) {
    // The ids run down from 10000 to 1, so a client that sorted them before confirming would send
    // a different body.
    actions += (id > 0 ? "," : "") + action_json(k_count - id, "ban", "192.0.2.1", "sshd");
    ids += (id > 0 ? "," : "") + std::to_string(k_count - id);
  }
  m_server.enqueue({200, actions + "]"});
  m_server.enqueue({201});

  // Ten thousand process starts: generous on a loaded machine.
  support::ChildOptions options;
  options.timeout = std::chrono::minutes(4);
  const auto result = run({"process"}, options);

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), k_count);
  EXPECT_EQ(m_server.requests().at(1).body, confirm_body(ids));
}

TEST_F(OperationsEndToEnd, ListPrintsTheTableInServerOrder) {
  // The first and third actions are identical and the ids are out of order, so sorting the rows or
  // merging duplicates would change the table.
  m_server.enqueue({200, "[" + action_json(3, "unban", "10.0.0.2", "") + "," +
                             action_json(1, "ban", "10.0.0.1", "a\tb") + "," + action_json(3, "unban", "10.0.0.2", "") +
                             "]"});
  const auto result = run({"list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The header has two tabs between its last columns and the rows have one. An empty jail leaves
  // its row ending in a tab, and a tab inside a jail is printed as it is.
  EXPECT_EQ(result.out,
            "Pending actions\nAction\tIP\t\tJail\nunban\t10.0.0.2\t\nban\t10.0.0.1\ta\tb\nunban\t10.0.0.2\t\n");
  const auto requests = m_server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/changes");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(OperationsEndToEnd, ListShowsServerValuesWithControlsEscaped) {
  using namespace std::string_literals;
  // The two bytes c2 9b are U+009B, a control character above ASCII. The literal is split after
  // them because a hex escape takes every hex digit that follows and would swallow the "31".
  m_server.enqueue({200, "[" + action_json(1, "ban\nunban", "10.0.0.1\r\n", "\x1b]0;x\x07") + "," +
                             action_json(2, "ban", "10.0.0.2\0"s,
                                         "\xc2\x9b"
                                         "31m") +
                             "," + action_json(3, "ban", "\"10.0.0.3\" \\n", "blåbær\tjail") + "]"});
  const auto result = run({"list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // Newlines, carriage returns, NUL, escape, bell and U+009B are shown as escapes. Quotes, letters
  // outside ASCII, tabs and a backslash already in the value pass unchanged, so the third address
  // keeps its own backslash and n.
  EXPECT_EQ(result.out,
            "Pending actions\nAction\tIP\t\tJail\n"
            "ban\\nunban\t10.0.0.1\\r\\n\t\\u{1b}]0;x\\u{7}\n"
            "ban\t10.0.0.2\\u{0}\t\\u{9b}31m\n"
            "ban\t\"10.0.0.3\" \\n\tblåbær\tjail\n");
}

// The table is written in pieces, and each value is shown up to its bound:
// a long one is cut at a whole character and marked with its length, so no
// row grows past three bounds whatever the server sends; the rest comes out
// whole, row after row.
TEST_F(OperationsEndToEnd, ListCutsLongValuesAndShowsManyRows) {
  // Characters of one to four bytes and controls, so that the cut may fall
  // next to every kind of character.
  std::string long_value;
  // Built step by step beside long_value as its full display form, so that any correct cut is a
  // prefix of it. One round is 14 bytes in the value and 24 as shown.
  std::string shown_value;
  for (int i = 0; i < 20000; ++i) {
    long_value +=
        "\xc3\xa9\x1b\xe6\x97\xa5\n\xf0\x9f\x94\x92\xc2\x9b"
        "a";
    shown_value += "\xc3\xa9\\u{1b}\xe6\x97\xa5\\n\xf0\x9f\x94\x92\\u{9b}a";
  }
  // The mark gives the length of the value as sent, not as shown: 20000 rounds of 14 bytes make
  // 280000, and the mark itself is 17 bytes long.
  const std::string mark = "...(" + std::to_string(long_value.size()) + " bytes)";
  std::string body = "[";
  std::string expected = "Pending actions\nAction\tIP\t\tJail\n";
  for (int id = 0; id < 5000; ++id) {
    const std::string ip = "10.0." + std::to_string(id / 256) + "." + std::to_string(id % 256);
    // The long row sits in the middle, so rows before and after it must both survive. Its content
    // is checked separately, and the one word LONG stands for it in the expected text.
    const bool long_one = id == 2500;
    body += (id > 0 ? "," : "") +
            (long_one ? action_json(id, long_value, long_value, long_value) : action_json(id, "ban", ip, "sshd"));
    expected += long_one ? "LONG\n" : "ban\t" + ip + "\tsshd\n";
  }
  m_server.enqueue({200, body + "]"});
  const auto result = run({"list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");

  // The long row: three cut values, each a prefix of the whole shown value,
  // within the bound and too long to take one more character.
  const auto row_start = result.out.find("10.0.9.195\tsshd\n") + 16;
  // row_start lies just behind the row of id 2499 (9 * 256 + 195), whose matched text is 16 bytes
  // long. The newlines inside the long values are shown as escapes, so the next real newline ends
  // the row.
  const auto row_end = result.out.find('\n', row_start);
  ASSERT_NE(row_end, std::string::npos);
  std::string_view row(result.out.data() + row_start, row_end - row_start);
  for (int field = 0; field < 3; ++field) {
    const std::string_view value = row.substr(0, row.find('\t'));
    // The long value holds no tab, so tabs separate the fields. The last field has none behind it,
    // and the minimum keeps the removal within the row.
    row.remove_prefix(std::min(row.size(), value.size() + 1));
    // The bound covers the mark as well, which leaves 1024 - 17 = 1007 bytes for the value itself.
    EXPECT_LE(value.size(), std::size_t{1024}) << field;
    ASSERT_TRUE(value.ends_with(mark)) << field;
    const std::string_view head = value.substr(0, value.size() - mark.size());
    EXPECT_TRUE(std::string_view(shown_value).starts_with(head)) << field;
    EXPECT_GT(head.size() + 6 + mark.size(), std::size_t{1024}) << field;
  }
  // The rest, row by row.
  std::string rest = result.out;
  // With the long row swapped for its placeholder, one comparison covers every other row and their
  // order.
  rest.replace(row_start, row_end - row_start, "LONG");
  EXPECT_EQ(rest.size(), expected.size());
  EXPECT_TRUE(rest == expected); // not printed: some 100 KB
}

TEST_F(OperationsEndToEnd, ListFailuresPrintNothingOnStandardOutput) {
  // Even the table's heading must wait until the answer has been accepted and decoded. The second
  // answer is an object where a list is expected.
  m_server.enqueue({404});
  auto result = run({"list"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Unable to get changes from server! Error HTTP status client error (404 Not Found) for url (" +
                            url("/changes") + ")\n");

  m_server.enqueue({200, "{}"});
  result = run({"list"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Unable to get changes from server! Error error decoding response body\n");
}

TEST_F(OperationsEndToEnd, BanSendsOneRequestPerAddressInOrder) {
  m_server.enqueue({201});
  m_server.enqueue({201});
  m_server.enqueue({201});
  support::ChildOptions berlin;
  // The time on the command line has no zone and is read in the client's local one. Fixing the
  // zone makes the expected offset independent of the machine: a December time in Berlin is one
  // hour ahead of UTC.
  berlin.env["TZ"] = "Europe/Berlin";
  const auto result = run({"ban", "2001:db8::1/64", "-j", "sshd", "--time", "2024-12-24 18:00:00", "-i",
                           "a \"quoted\" word\n", "10.1.2.3/8", "2001:db8::1/64"},
                          berlin);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Addresses keep their host bits beside the prefix, and the one given twice is sent twice. The
  // options stand between the addresses and still apply to the first one.
  EXPECT_EQ(result.out,
            "Banning IP: 2001:db8::1/64\nBanned IP 2001:db8::1/64 successfully!\n"
            "Banning IP: 10.1.2.3/8\nBanned IP 10.1.2.3/8 successfully!\n"
            "Banning IP: 2001:db8::1/64\nBanned IP 2001:db8::1/64 successfully!\n");
  const auto requests = m_server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/ban-ip");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"destination_ip":"2001:db8::1/64","jail":"sshd","expire_time":"2024-12-24T18:00:00+01:00",)"
            R"("description":"a \"quoted\" word\n",)" +
                k_version + "}");
  // The first 31 characters are exactly the opening brace and the address member with its comma.
  // The remaining members are checked in full on the first request.
  EXPECT_EQ(requests[1].body.substr(0, 31), R"({"destination_ip":"10.1.2.3/8",)");
  EXPECT_EQ(requests[2].body, requests[0].body);
}

TEST_F(OperationsEndToEnd, BanWithoutOptionsSendsTheDocumentedBody) {
  m_server.enqueue({201});
  const auto result = run({"ban", "10.0.0.1"});
  EXPECT_EQ(result.status, 0);
  // An address without a prefix gets the full length, /32 here. A jail that was not given is an
  // empty string, while the missing time and description are null.
  EXPECT_EQ(m_server.requests().at(0).body,
            R"({"destination_ip":"10.0.0.1/32","jail":"","expire_time":null,"description":null,)" + k_version + "}");
}

TEST_F(OperationsEndToEnd, BanAndUnbanStopAtTheFirstFailure) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<int> statuses;
    std::string out;
    std::string err;
  };
  // `statuses` holds one answer per request expected, so its length also says where the run stops:
  // two answers for three addresses mean that the third is never sent. Ban accepts just 201 and
  // unban just 200, so each takes the other's success code as unknown.
  const Case cases[] = {
      {{"ban", "10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {201, 409},
       "Banning IP: 10.0.0.1/32\nBanned IP 10.0.0.1/32 successfully!\nBanning IP: 10.0.0.2/32\n",
       "Unable to ban IP address! Error HTTP status client error (409 Conflict) for url (" + url("/ban-ip") + ")\n"},
      {{"ban", "10.0.0.1", "10.0.0.2"}, {200}, "Banning IP: 10.0.0.1/32\nUnknown status code 200\n", ""},
      {{"unban", "10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {200, 500},
       "Unbanning IP: 10.0.0.1/32\nUnbanned IP 10.0.0.1/32 successfully!\nUnbanning IP: 10.0.0.2/32\n",
       "Unable to unban IP address! Error HTTP status server error (500 Internal Server Error) for url (" +
           url("/unban-ip") + ")\n"},
      {{"unban", "192.0.2.7"}, {201}, "Unbanning IP: 192.0.2.7/32\nUnknown status code 201\n", ""},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + std::to_string(c.statuses.back()));
    for (const int status : c.statuses) {
      m_server.enqueue({status});
    }
    const auto result = run(c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    sent += c.statuses.size();
    // `sent` adds up over the cases because the server keeps its record: 2, 3, 5 and then 6
    // requests.
    EXPECT_EQ(m_server.requests().size(), sent) << "no request after the failure";
  }
}

TEST_F(OperationsEndToEnd, UnbanSendsTheDocumentedBody) {
  m_server.enqueue({200});
  m_server.enqueue({200});
  const auto result = run({"unban", "192.0.2.7", "2001:DB8:0:0::1"});
  EXPECT_EQ(result.status, 0);
  // Addresses are printed in their normal form, with the zeros shortened, letters in lower case
  // and the full prefix length added.
  EXPECT_EQ(result.out,
            "Unbanning IP: 192.0.2.7/32\nUnbanned IP 192.0.2.7/32 successfully!\n"
            "Unbanning IP: 2001:db8::1/128\nUnbanned IP 2001:db8::1/128 successfully!\n");
  const auto requests = m_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/unban-ip");
  EXPECT_EQ(requests[0].body, R"({"destination_ip":"192.0.2.7/32",)" + k_version + "}");
}

TEST_F(OperationsEndToEnd, UnreachableServerEndsTheBanAtTheFirstAddress) {
  int port = 0;
  // The call fills in the port. Its result is kept in a variable so that it lives until the client
  // has tried to connect.
  const auto refusing = support::refusing_loopback_socket(port);
  const std::string address = "https://localhost:" + std::to_string(port);
  write_config(address, config::Fail2BanCommands::defaults());
  const auto result = run({"ban", "10.0.0.1", "10.0.0.2"});
  EXPECT_EQ(result.status, 1);
  // The line for an address is printed before its request is sent, so the first one appears
  // although nothing could be reached. The second address is not tried.
  EXPECT_EQ(result.out, "Banning IP: 10.0.0.1/32\n");
  EXPECT_EQ(result.err, "Unable to ban IP address! Error error sending request for url (" + address + "/ban-ip)\n");
}

TEST_F(OperationsEndToEnd, OtherCommandWordDoesNothingWithAValidConfiguration) {
  // A mistyped command word is not an error here: the run ends with 0, prints nothing and contacts
  // no server.
  const auto result = run({"bna", "1.2.3.4"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(m_server.requests(), IsEmpty());
}

TEST_F(OperationsEndToEnd, UnreadableClientBundleIsReportedBeforeAnyRequest) {
  // SetUp has already written the configuration, which still names this file, so the run gets past
  // the configuration and fails on loading the key.
  std::filesystem::remove(m_dir.path() + "/client.pem");
  const auto result = run({"list"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Unable to load client key `" + m_dir.path() + "/client.pem` No such file or directory (os error 2)\n");
  EXPECT_THAT(m_server.requests(), IsEmpty());
}

TEST_F(OperationsEndToEnd, ClosedStandardOutputEndsWithStatus101NotBySignal) {
  m_server.enqueue({200, "[" + action_json(1, "ban", "10.0.0.1", "sshd") + "]"});
  support::ChildOptions options;
  options.close_stdout = true;
  const auto result = run({"list"}, options);
  // No signal together with status 101 shows that the client saw the failed write as an error and
  // ended by itself. The default action of SIGPIPE would have killed it.
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 101);
  EXPECT_THAT(result.err, testing::HasSubstr("Broken pipe (os error 32)"));
}

// Standard output that takes the lines slowly or not all of them: a
// non-blocking pipe, left so by the parent, whose reader comes only once it is
// full, is waited for and gets the whole list; a file that reaches the file
// size limit ends the run with the failed write and status 101, not by
// SIGXFSZ.
TEST_F(OperationsEndToEnd, SlowOrLimitedStandardOutput) {
  std::string answer;
  std::string rows = "Pending actions\nAction\tIP\t\tJail\n";
  for (int id = 1; id <= 4000; ++id) {
    const std::string ip = "10.0." + std::to_string(id / 250) + "." + std::to_string(id % 250);
    answer += (answer.empty() ? "[" : ",") + action_json(id, "ban", ip, "sshd");
    rows += "ban\t" + ip + "\tsshd\n";
  }
  // A Linux pipe holds 65536 bytes by default. A shorter list would fit without any wait, and the
  // late reader would prove nothing.
  ASSERT_GT(rows.size(), 65536u) << "more than a pipe holds";
  const std::string file = m_dir.path() + "/list.out";
  const auto client = support::client_command(CORVANE_CLIENT_PATH, {"-c", m_config, "list"});
  // The first word after the script becomes $0, the output file, and the rest become "$@", the
  // client's command line. The limit of 8 blocks is a few kilobytes, far less than the list. exec
  // puts the client in the shell's place, so its own status or signal reaches the test.
  std::vector<std::string> limited{"-c", "ulimit -f 8; exec \"$@\" > \"$0\"", file, client.program};
  limited.insert(limited.end(), client.arguments.begin(), client.arguments.end());
  const struct {
    const char* name;
    std::function<support::ChildResult()> run;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"a non-blocking pipe read late", [&] { return run({"list"}, {.slow_nonblocking_reader = true}); }, 0, rows, ""},
      {"a file at the file size limit", [&] { return support::run_child("sh", limited); }, 101, "",
       "fatal: failed writing to stdout: File too large (os error 27)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_server.enqueue({200, answer + "]"});
    const auto result = c.run();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // What the limit let through: the rows up to it, as far as the last write
  // fitted.
  std::ifstream written(file);
  const std::string written_text(std::istreambuf_iterator<char>(written), {});
  EXPECT_FALSE(written_text.empty());
  // The file may end in the middle of a row, so the check asks for a prefix of the list and not
  // for whole lines.
  EXPECT_TRUE(rows.starts_with(written_text));
}

// A standard stream closed at the start takes no file or socket of the run.
// A line meant for a closed stream fails as a write to it does (status 101)
// instead of going into the server's connection or a file, the server sees
// only whole requests, and a command's own streams are never the connection.
TEST_F(OperationsEndToEnd, ClosedStandardStreamsTakeNoFileOrSocket) {
  // The command notes what its standard input is.
  const std::string seen_log = m_dir.path() + "/stdin.log";
  // $$ is the shell that the client started, so the link shows the standard input that the client
  // gave to its command. A connection would read as a socket, not as a path.
  const std::string noter =
      m_dir.write("note-stdin", "#!/bin/sh\nreadlink /proc/$$/fd/0 >> '" + seen_log + "'\n", 0755);
  write_config(m_server.base_address(), recording_commands(noter));
  const std::string ban = action_json(1, "ban", "192.0.2.1", "sshd");
  const std::string unknown = action_json(2, "noop", "192.0.2.2", "sshd");
  const std::string closed_stdout = "fatal: failed writing to stdout: Bad file descriptor (os error 9)\n";
  // With standard output closed, process fails on the announcement, before the command starts, so
  // nothing is noted or confirmed. With standard error closed, the unknown action comes first and
  // its message is the write that fails; the ban behind it never runs, and there is nowhere left
  // to report the failure.
  const struct {
    const char* name;
    std::vector<int> closed;
    std::string command;
    std::string answer;
    int status;
    std::string out;
    std::string err;
    std::string stdin_seen; // one line per command run
    std::vector<std::string> requests;
  } cases[] = {
      {"<&- process",
       {0},
       "process",
       "[" + ban + "]",
       0,
       "Running command " + noter + " ban 192.0.2.1 sshd\n",
       "",
       "/dev/null\n",
       {"/changes", "/confirm-action"}},
      {">&- list", {1}, "list", "[" + ban + "]", 101, "", closed_stdout, "", {"/changes"}},
      {">&- process", {1}, "process", "[" + ban + "]", 101, "", closed_stdout, "", {"/changes"}},
      {"2>&- process", {2}, "process", "[" + unknown + "," + ban + "]", 101, "", "", "", {"/changes"}},
      {"<&- >&- 2>&- process", {0, 1, 2}, "process", "[" + unknown + "," + ban + "]", 101, "", "", "", {"/changes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file, and a file that was never created reads as empty text,
    // which matches the cases where no command runs.
    std::filesystem::remove(seen_log);
    const auto before = m_server.requests().size();
    // Answers by path and not from the queue, because the cases differ in how many requests they
    // make. The function refers to the current case and is replaced at the start of the next one.
    m_server.set_script([&](const support::RecordedRequest& request) {
      return request.target == "/changes" ? CannedAnswer{200, c.answer} : CannedAnswer{201, ""};
    });
    support::ChildOptions options;
    options.closed_descriptors = c.closed;
    const auto result = run({c.command}, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    std::ifstream seen(seen_log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(seen), {}), c.stdin_seen);
    const auto requests = m_server.requests();
    std::vector<std::string> paths;
    // Skips the requests of earlier cases, which the server still holds.
    for (auto request = requests.begin() + static_cast<std::ptrdiff_t>(before); request != requests.end(); ++request) {
      paths.push_back(request->target);
    }
    EXPECT_EQ(paths, c.requests);
  }
}

// Where even /dev/null cannot be opened for a closed stream, the run ends
// before it opens anything else, with status 101 and the report on standard
// error.
TEST_F(OperationsEndToEnd, ClosedStreamWithoutDevNullEndsBeforeAnyRequest) {
  m_server.enqueue({200, "[" + action_json(1, "ban", "10.0.0.1", "sshd") + "]"});
  support::ChildResult result;
  // A fresh mount over /dev hides /dev/null from the client. Where the system does not permit such
  // mounts the call gives the reason, and the test is skipped instead of failing.
  const auto refused = support::in_private_mounts({"/dev"}, [&] {
    support::ChildOptions options;
    options.closed_descriptors = {STDOUT_FILENO};
    result = run({"list"}, options);
  });
  if (refused) {
    GTEST_SKIP() << *refused;
  }
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "fatal internal error: cannot open /dev/null in place of a closed standard stream: "
            "No such file or directory (os error 2)\n");
  // An answer was queued for the fetch, so an empty record shows that the client stopped before
  // asking and not that the server had nothing to give.
  EXPECT_THAT(m_server.requests(), IsEmpty());
}

// A parent may start the client with SIGCHLD ignored, which has the kernel
// reap each command before the client waits for it, and with every signal
// blocked: the run sets what it relies on, applies and confirms, and its
// command starts with SIGCHLD, SIGPIPE and SIGXFSZ at their defaults and
// nothing blocked.
TEST_F(OperationsEndToEnd, InheritedSignalSettingsChangeNothing) {
  // The ban command shows its own signal settings.
  auto commands = recording_commands(m_recorder);
  // grep reads its own status file, so the masks it prints are those it was started with by the
  // client. The template has no placeholders, so the action's address and jail do not appear in
  // the call.
  commands.ban_command = {"grep", {"^Sig\\(Blk\\|Ign\\):", "/proc/self/status"}};
  write_config(m_server.base_address(), commands);
  m_server.enqueue({200, "[" + action_json(1, "ban", "192.0.2.1", "sshd") + "]"});
  m_server.enqueue({201});

  const auto client = support::client_command(CORVANE_CLIENT_PATH, {"-c", m_config, "process"});
  // env changes the signal settings and then becomes the client through exec, which keeps ignored
  // and blocked signals. Without a list, --block-signal blocks every signal that can be blocked.
  std::vector<std::string> arguments{"--ignore-signal=CHLD", "--block-signal", client.program};
  arguments.insert(arguments.end(), client.arguments.begin(), client.arguments.end());
  const auto result = support::run_child("env", arguments);

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string announcement = "Running command grep ^Sig\\(Blk\\|Ign\\): /proc/self/status\n";
  ASSERT_TRUE(result.out.starts_with(announcement)) << result.out;
  // Finds the line by its name and skips the newline, the colon and the tab, three characters
  // besides the name, then reads the mask as hexadecimal. A missing line gives all bits set, so
  // both checks below fail instead of passing by accident.
  const auto mask_of = [&](const std::string& name) {
    const auto at = result.out.find("\n" + name + ":\t");
    return at == std::string::npos ? ~0ull : std::stoull(result.out.substr(at + name.size() + 3), nullptr, 16);
  };
  EXPECT_EQ(mask_of("SigBlk"), 0u) << result.out;
  // Signal n is bit n - 1 of the mask, so SIGPIPE, number 13, is 0x1000. Just these three bits are
  // tested, because other signals may be ignored by whatever started the tests.
  EXPECT_EQ(mask_of("SigIgn") & ((1ull << (SIGCHLD - 1)) | (1ull << (SIGPIPE - 1)) | (1ull << (SIGXFSZ - 1))), 0u)
      << result.out;
  const auto requests = m_server.requests();
  // The second request shows that the client learned the command's exit status in spite of the
  // inherited SIGCHLD setting; without a successful status it would confirm nothing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/confirm-action");
  EXPECT_EQ(requests[1].body, confirm_body("1"));
}

} // namespace
} // namespace corvane
