#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "config/config.h"
#include "core/file.h"
#include "support/child_process.h"
#include "support/client_command.h"
#include "support/config_file.h"
#include "support/pki_fixture.h"

namespace corvane {
namespace {

using testing::run_client;
using testing::ScratchDir;

// A configuration problem ends every command before anything else happens,
// also a command word that is none of the four: the whole report on
// standard error, status 1, nothing on standard output.
TEST(ConfigEndToEnd, ProblemsEndEveryCommandWithTheirReport) {
  ScratchDir dir;
  const std::string bad = dir.write("bad.toml", "client_bundle = \"bundle.pem\"\nca_certs = \"ca.pem\"\naddress = 5\n");
  const std::string empty = dir.write("empty.toml", "");
  const std::string missing = dir.path() + "/missing.toml";
  struct Case {
    const char* option;
    std::string path;
    std::string report;
  };
  const Case cases[] = {
      {"-c", bad,
       "Unable to load data from config file `" + bad +
           "` TOML parse error at line 3, column 11\n"
           "  |\n"
           "3 | address = 5\n"
           "  |           ^\n"
           "invalid type: integer `5`, expected a string\n"
           "\n"},
      {"--config", empty, "Unable to load data from config file `" + empty + "` missing field `client_bundle`\n\n"},
      {"-c", missing, "Could not read config file `" + missing + "`\n"},
  };
  for (const auto& test : cases) {
    for (const char* word : {"list", "bna"}) {
      SCOPED_TRACE(test.path + " " + word);
      const auto result = run_client(CORVANE_CLIENT_PATH, {test.option, test.path, word});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, test.report);
    }
  }
}

class FilesEndToEnd : public testing::PkiFixture<> {};

// Each file of the start-up is read only when it is a regular file of at
// most 4 MiB: a FIFO does not hold the run, a device does not fill the
// memory, a large file is not read.
TEST_F(FilesEndToEnd, OnlySmallRegularFilesAreRead) {
  ScratchDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.write("large.pem", std::string(k_max_file_size + 1, '#'));
  const config::Config valid = pki().config(dir, "https://localhost:1");

  const struct {
    const char* name;
    std::string config::Config::*field;  // none for the configuration file itself
    std::string line;                    // {path} is the replacing file, {error} its description
  } files[] = {
      {"configuration", nullptr, "Could not read config file `{path}`"},
      {"ca_certs", &config::Config::ca_certs, "Unable to load certificate `{path}` {error}"},
      {"client_bundle", &config::Config::client_bundle, "Unable to load client key `{path}` {error}"},
  };
  const struct {
    std::string path;
    std::string error;
  } replacements[] = {
      {fifo, "Invalid argument (os error 22)"},
      {"/dev/zero", "Invalid argument (os error 22)"},
      {large, "File too large (os error 27)"},
  };
  for (const auto& file : files) {
    for (const auto& replacement : replacements) {
      SCOPED_TRACE(std::string(file.name) + " " + replacement.path);
      std::string config_path = replacement.path;
      if (file.field != nullptr) {
        config::Config config = valid;
        config.*file.field = replacement.path;
        config_path = testing::write_config(dir, config);
      }
      std::string line = file.line;
      line.replace(line.find("{path}"), 6, replacement.path);
      if (const auto at = line.find("{error}"); at != std::string::npos) {
        line.replace(at, 7, replacement.error);
      }
      const auto result =
          run_client(CORVANE_CLIENT_PATH, {"-c", config_path, "list"}, {.timeout = std::chrono::seconds(30)});
      EXPECT_FALSE(result.timed_out) << "the run waited on the file";
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, line + "\n");
    }
  }
}

} // namespace
} // namespace corvane
