/*
 * Runs the built client as a child process and compares both output streams and the exit status
 * with exact expected text. Help that was asked for belongs on standard output with status 0;
 * missing or invalid arguments are reported on standard error with status 2.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/client_command.h"
#include "support/help_screens.h"

namespace corvane {
namespace {

using namespace support;

TEST(CliEndToEnd, NoArgumentsShowsHelpAsAnErrorWithoutReadingConfig) {
  const auto result = run_client(CORVANE_CLIENT_PATH, {});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, k_top_help);
}

// Help and usage errors end the run before the configuration is read, so a
// missing configuration file changes nothing.
TEST(CliEndToEnd, AnswersHelpAndUsageErrorsOnTheirStreams) {
  // "help ban" and a bare "ban" expect the same screen, k_ban_help; only the stream and the status
  // tell them apart.
  const struct {
    std::vector<std::string> arguments;
    std::string_view out;
    std::string_view err;
    int status;
  } cases[] = {
      {{"--help"}, k_top_help, "", 0},
      {{"help", "ban"}, k_ban_help, "", 0},
      {{"-c", "/nonexistent/config.toml", "process", "-h"}, k_process_help, "", 0},
      {{"ban"}, "", k_ban_help, 2},
      {{"unban", "foo"},
       "",
       "error: invalid value 'foo' for '<IP>...': invalid address: foo\n\n"
       "For more information, try '--help'.\n",
       2},
      {{"-c", "/nonexistent/config.toml", "ban", "--jail", "sshd"},
       "",
       "error: the following required arguments were not provided:\n  <IP>...\n\n"
       "Usage: corvane-client ban [OPTIONS] <IP>...\n\n"
       "For more information, try '--help'.\n",
       2},
  };
  for (const auto& c : cases) {
    const auto result = run_client(CORVANE_CLIENT_PATH, c.arguments);
    // front() needs at least one argument in each row; the run without arguments has its own test
    // above.
    const auto shown = c.arguments.front() + " ...";
    EXPECT_EQ(result.out, c.out) << shown;
    EXPECT_EQ(result.err, c.err) << shown;
    EXPECT_EQ(result.status, c.status) << shown;
  }
}

} // namespace
} // namespace corvane
