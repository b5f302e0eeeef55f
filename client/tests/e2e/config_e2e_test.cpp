#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"
#include "support/client_command.h"

namespace corvane {
namespace {

using testing::run_client;
using testing::ScratchDir;

// A configuration problem ends every command before anything else happens,
// also a command word that is none of the four.
const char* const k_command_words[] = {"list", "bna"};

TEST(ConfigEndToEnd, BadContentShowsTheWholeReportAndFails) {
  ScratchDir dir;
  const std::string path =
      dir.write("bad.toml", "client_bundle = \"bundle.pem\"\nca_certs = \"ca.pem\"\naddress = 5\n");
  const std::string report = "Unable to load data from config file `" + path +
                             "` TOML parse error at line 3, column 11\n"
                             "  |\n"
                             "3 | address = 5\n"
                             "  |           ^\n"
                             "invalid type: integer `5`, expected a string\n"
                             "\n";
  for (const char* word : k_command_words) {
    SCOPED_TRACE(word);
    const auto result = run_client(CORVANE_CLIENT_PATH, {"-c", path, word});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, report);
  }
}

TEST(ConfigEndToEnd, MissingFieldOfTheRootStandsAlone) {
  ScratchDir dir;
  const std::string path = dir.write("empty.toml", "");
  for (const char* word : k_command_words) {
    SCOPED_TRACE(word);
    const auto result = run_client(CORVANE_CLIENT_PATH, {"--config", path, word});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Unable to load data from config file `" + path + "` missing field `client_bundle`\n\n");
  }
}

TEST(ConfigEndToEnd, UnreadableFileIsOneLine) {
  ScratchDir dir;
  const std::string path = dir.path() + "/missing.toml";
  for (const char* word : k_command_words) {
    SCOPED_TRACE(word);
    const auto result = run_client(CORVANE_CLIENT_PATH, {"-c", path, word});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Could not read config file `" + path + "`\n");
  }
}

} // namespace
} // namespace corvane
