#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/client_command.h"
#include "support/config_file.h"
#include "support/help_screens.h"
#include "support/namespaces.h"
#include "support/pki_fixture.h"
#include "support/tls_server.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using support::ScratchDir;
using support::TlsServer;

constexpr const char* k_journald = "/lib/systemd/systemd-journald";
constexpr const char* k_journal_directory = "/run/log/journal";
constexpr const char* k_identifier = "corvane-test";

// The lines of `text` as journald keeps them from a stream: trailing blanks
// taken off, empty lines dropped.
std::vector<std::string> journal_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    line.erase(line.find_last_not_of(" \t") + 1);
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

// One line as journald stored it: its priority and its message.
struct JournalEntry {
  int priority;
  std::string message;

  bool operator==(const JournalEntry&) const = default;
  friend void PrintTo(const JournalEntry& entry, std::ostream* out) {
    *out << "<" << entry.priority << "> " << testing::PrintToString(entry.message);
  }
};

// The lines of `text`, as journald keeps them, at `priority`.
std::vector<JournalEntry> entries(int priority, const std::string& text) {
  std::vector<JournalEntry> logged;
  for (auto& line : journal_lines(text)) {
    logged.push_back({priority, std::move(line)});
  }
  return logged;
}

// The lines of the test's runs in the private journal, in order, with the
// PRIORITY and MESSAGE fields that journald stored (a message that is not
// printable text comes as an array of its bytes).
std::vector<JournalEntry> journal() {
  const auto result = support::run_child(
      "journalctl", {"--directory", k_journal_directory, "--no-pager", "-o", "json", "-t", k_identifier});
  std::vector<JournalEntry> logged;
  std::istringstream stream(result.out);
  for (std::string line; std::getline(stream, line);) {
    const auto entry = nlohmann::json::parse(line);
    const auto& message = entry.at("MESSAGE");
    std::string text;
    if (message.is_string()) {
      text = message.get<std::string>();
    } else {
      for (const auto& byte : message) {
        text.push_back(static_cast<char>(byte.get<int>()));
      }
    }
    logged.push_back({std::stoi(entry.at("PRIORITY").get<std::string>()), std::move(text)});
  }
  return logged;
}

// Runs the client with its standard output and error connected to the
// journal as a systemd service's are: systemd-cat speaks journald's stream
// protocol (level prefixes on), and JOURNAL_STREAM names the stream by the
// device and inode of its socket, as systemd sets it. Gives the exit status.
int run_to_journal(std::vector<std::string> arguments) {
  const auto client = support::client_command(CORVANE_CLIENT_PATH, std::move(arguments));
  std::vector<std::string> wrapped{
      "-t", k_identifier,  "sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\"",
      "sh", client.program};
  wrapped.insert(wrapped.end(), client.arguments.begin(), client.arguments.end());
  return support::run_child("systemd-cat", wrapped).status;
}

class JournalEndToEnd : public support::PkiFixture<> {
protected:
  ScratchDir m_dir;
  TlsServer m_server{pki().server, pki().root};
};

// Under systemd every line that the client writes carries the priority that
// its writer gave it, whatever its text: err for the lines that end a run
// unfinished (each line of a configuration report and of a usage error
// included), warning for an action refused or unknown while the run goes
// on, info for the rest. A server's text that starts with a level prefix,
// as a row of `list` does, stays text at info; so `journalctl -p err`
// shows exactly the failed runs.
TEST_F(JournalEndToEnd, EveryLineHasThePriorityOfWhatItSays) {
  if (::access(k_journald, X_OK) != 0) {
    GTEST_SKIP() << k_journald << " is not installed (Debian's package systemd)";
  }
  auto config = pki().config(m_dir, m_server.base_address());
  config.fail2ban_commands.ban_command = {"/bin/true", {"{ip}"}};
  const std::string config_path = support::write_config(m_dir, config);
  const std::string bad = m_dir.write("bad.toml", "client_bundle = \"b.pem\"\nca_certs = \"ca.pem\"\naddress = 5\n");
  const std::string ban = R"({"id":1,"action":"ban","ip":"192.0.2.1","jail":"sshd"})";
  const std::string unknown = R"({"id":2,"action":"noop","ip":"192.0.2.2","jail":"sshd"})";
  const std::string refused = R"({"id":3,"action":"ban","ip":"-x","jail":"sshd"})";
  const std::string hostile = R"([{"id":4,"action":"<0>ban","ip":"192.0.2.4","jail":"sshd"},)"
                              R"({"id":5,"action":"<3>unban","ip":"192.0.2.5","jail":"<1>sshd"}])";
  m_server.enqueue({200, "[" + unknown + "," + refused + "," + ban + "]"});
  m_server.enqueue({201, ""});
  m_server.enqueue({200, "[" + ban + "]"});
  m_server.enqueue({200, ""});
  m_server.enqueue({200, hostile});

  const struct {
    std::vector<std::string> arguments;
    int status;
    std::vector<JournalEntry> logged;
  } runs[] = {
      {{"-c", bad, "list"},
       1,
       entries(3, "Unable to load data from config file `" + bad +
                      "` TOML parse error at line 3, column 11\n"
                      "  |\n"
                      "3 | address = 5\n"
                      "  |           ^\n"
                      "invalid type: integer `5`, expected a string\n"
                      "\n")},
      // Refused and unknown actions in a run that succeeds.
      {{"-c", config_path, "process"},
       0,
       {{4, "Unknown action name noop"},
        {4, "Refused action 3: ip \"-x\" starts with \"-\""},
        {6, "Running command /bin/true 192.0.2.1"}}},
      // The one failure line on standard output.
      {{"-c", config_path, "process"}, 1, {{6, "Running command /bin/true 192.0.2.1"}, {3, "Unknown status code 200"}}},
      {{"-c", config_path, "list"},
       0,
       entries(6, "Pending actions\nAction\tIP\t\tJail\n<0>ban\t192.0.2.4\tsshd\n<3>unban\t192.0.2.5\t<1>sshd\n")},
      {{"unban", "1.2.3.4\n<0>forged\x1b[31m"},
       2,
       entries(3,
               "error: invalid value '1.2.3.4\\n<0>forged\\u{1b}[31m' for '<IP>...': invalid address: "
               "1.2.3.4\\n<0>forged\\u{1b}[31m\n\n"
               "For more information, try '--help'.\n")},
      // Help shown as an error, and help asked for.
      {{"unban"}, 2, entries(3, std::string(support::k_unban_help))},
      {{"help", "unban"}, 0, entries(6, std::string(support::k_unban_help))},
  };
  std::vector<int> expected_statuses;
  std::vector<JournalEntry> expected;
  for (const auto& run : runs) {
    expected_statuses.push_back(run.status);
    expected.insert(expected.end(), run.logged.begin(), run.logged.end());
  }

  std::vector<JournalEntry> logged;
  std::vector<int> statuses;
  const auto refused_namespace = support::in_private_mounts(
      // A tmpfs on the persistent journal's place too, where the host has one.
      std::filesystem::exists("/var/log/journal") ? std::vector<std::string>{"/run", "/var/log/journal"}
                                                  : std::vector<std::string>{"/run"},
      [&] {
        const std::string journald_log = m_dir.path() + "/journald.log";
        support::BackgroundProcess journald({k_journald}, journald_log);
        for (int i = 0; i < 300 && !std::filesystem::exists("/run/systemd/journal/stdout"); ++i) {
          std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(std::filesystem::exists("/run/systemd/journal/stdout")) << "journald did not start";
        for (const auto& run : runs) {
          statuses.push_back(run_to_journal(run.arguments));
        }
        // journald takes each stream's lines in its own time.
        for (int i = 0; i < 250 && logged.size() < expected.size(); ++i) {
          std::this_thread::sleep_for(40ms);
          logged = journal();
        }
      });
  if (refused_namespace) {
    GTEST_SKIP() << *refused_namespace;
  }
  EXPECT_EQ(statuses, expected_statuses);
  EXPECT_EQ(logged, expected);
}

} // namespace
} // namespace corvane
