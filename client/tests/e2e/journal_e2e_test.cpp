#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/child_process.h"
#include "support/client_command.h"
#include "support/config_file.h"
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

// The messages of the test's runs in the private journal, at `priority` or
// more urgent.
std::vector<std::string> journal(const std::string& priority) {
  const auto result = support::run_child("journalctl", {"--directory", k_journal_directory, "--no-pager", "-o", "cat",
                                                        "-t", k_identifier, "-p", priority});
  return journal_lines(result.out);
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

// Under systemd every failure line is logged at priority 3 (error), so that
// `journalctl -p err` shows the cause of a failed run, each line of a
// configuration report included; the progress lines stay at priority 6.
TEST_F(JournalEndToEnd, FailureLinesAreErrorsAndProgressLinesStayInformation) {
  if (::access(k_journald, X_OK) != 0) {
    GTEST_SKIP() << k_journald << " is not installed (Debian's package systemd)";
  }
  auto config = pki().config(m_dir, m_server.base_address());
  config.fail2ban_commands.ban_command = {"/bin/true", {"{ip}"}};
  const std::string config_path = support::write_config(m_dir, config);
  const std::string bad = m_dir.write("bad.toml", "client_bundle = \"b.pem\"\nca_certs = \"ca.pem\"\naddress = 5\n");
  const std::string ban = R"({"id":1,"action":"ban","ip":"192.0.2.1","jail":"sshd"})";
  const std::string unknown = R"({"id":2,"action":"noop","ip":"192.0.2.2","jail":"sshd"})";
  m_server.enqueue({200, "[" + unknown + "," + ban + "]"});
  m_server.enqueue({200, ""});
  m_server.enqueue({200, "[" + ban + "]"});

  // What each run writes, failures and progress, in order.
  const std::string config_report = "Unable to load data from config file `" + bad +
                                    "` TOML parse error at line 3, column 11\n"
                                    "  |\n"
                                    "3 | address = 5\n"
                                    "  |           ^\n"
                                    "invalid type: integer `5`, expected a string\n"
                                    "\n";
  const std::string unknown_name = "Unknown action name noop \n";
  const std::string running = "Running command /bin/true 192.0.2.1\n";
  const std::string unknown_status = "Unknown status code 200\n";
  const std::string table = "Pending actions\nAction\tIP\t\tJail\nban\t192.0.2.1\tsshd\n";
  const std::string usage_error =
      "error: invalid value 'foo' for '<IP>...': invalid address: foo\n\n"
      "For more information, try '--help'.\n";
  const auto failures = journal_lines(config_report + unknown_name + unknown_status + usage_error);
  const auto everything = journal_lines(config_report + unknown_name + running + unknown_status + table + usage_error);

  std::vector<std::string> errors;
  std::vector<std::string> all;
  std::vector<int> statuses;
  const auto refused = support::in_private_mounts(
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
        for (const auto& arguments : std::vector<std::vector<std::string>>{
                 {"-c", bad, "list"}, {"-c", config_path, "process"}, {"-c", config_path, "list"}, {"unban", "foo"}}) {
          statuses.push_back(run_to_journal(arguments));
        }
        // journald takes each stream's lines in its own time.
        for (int i = 0; i < 250 && all.size() < everything.size(); ++i) {
          std::this_thread::sleep_for(40ms);
          all = journal("info");
        }
        errors = journal("err");
      });
  if (refused) {
    GTEST_SKIP() << *refused;
  }
  EXPECT_EQ(statuses, (std::vector<int>{1, 1, 0, 2}));
  EXPECT_EQ(all, everything);
  EXPECT_EQ(errors, failures);
}

} // namespace
} // namespace corvane
