#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "config/config.h"
#include "core/file.h"
#include "support/child_process.h"
#include "support/client_command.h"
#include "support/config_file.h"
#include "support/pki_fixture.h"
#include "support/tls_server.h"

namespace corvane {
namespace {

using support::run_client;
using support::ScratchDir;

// A configuration problem ends every command before anything else happens,
// also a command word that is none of the four: the whole report on
// standard error, status 1, nothing on standard output.
TEST(ConfigEndToEnd, ProblemsEndEveryCommandWithTheirReport) {
  ScratchDir dir;
  const std::string bad = dir.write("bad.toml", "client_bundle = \"bundle.pem\"\nca_certs = \"ca.pem\"\naddress = 5\n");
  // A blank in the address: libcurl 7.88 would encode it, 8.14 refuse it at
  // every request.
  const std::string spaced = dir.write(
      "spaced.toml", "client_bundle = \"bundle.pem\"\nca_certs = \"ca.pem\"\naddress = \"https://127.0.0.1:9/a b\"\n");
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
      {"-c", spaced,
       "Unable to load data from config file `" + spaced +
           "` TOML parse error at line 3, column 11\n"
           "  |\n"
           "3 | address = \"https://127.0.0.1:9/a b\"\n"
           "  |           ^^^^^^^^^^^^^^^^^^^^^^^^^\n"
           "invalid address: a space (character 22) has no place in a URL: write it as %20\n"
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

class FilesEndToEnd : public support::PkiFixture<> {};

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
    std::string config::Config::*field; // none for the configuration file itself
    std::string line;                   // {path} is the replacing file, {error} its description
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
        config_path = support::write_config(dir, config);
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

// Run as root, the client takes its commands only from a configuration file
// owned by root and writable by no one else, and its identity only from a
// bundle that no one but its owner can read, as sudo and ssh do; otherwise
// one line names the file, its owner, its mode and the fix, before any
// request. The configuration is judged first, and what is judged is the file
// that was opened: a symbolic link counts for its target.
TEST_F(FilesEndToEnd, AsRootUsesOnlyFilesThatNoOneElseControls) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the files are judged in runs as root; this test runs as uid " << ::geteuid();
  }
  ScratchDir dir;
  support::TlsServer server(pki().server, pki().root);
  server.set_script([](const support::RecordedRequest&) { return support::CannedAnswer{200, "[]"}; });
  const config::Config config = pki().config(dir, server.base_address());
  const std::string config_path = support::write_config(dir, config);
  const std::string link_path = dir.path() + "/link.toml";
  std::filesystem::create_symlink(config_path, link_path);

  constexpr uid_t k_root = 0;
  constexpr uid_t k_nobody = 65534;
  // Root's file is set right; another user's is replaced, not taken over.
  const auto fix = [](const std::string& path, const std::string& owner, const std::string& chmod) {
    return owner == "root (uid 0)" ? "(chown root:root " + path + "; chmod " + chmod + " " + path + ")\n"
                                   : "(rm -- " + path + ", then put root's own in its place)\n";
  };
  const auto refused_config = [&](const std::string& path, const std::string& owner, const std::string& mode) {
    return "Refused config file `" + path + "`: owned by " + owner + " with mode " + mode +
           ", but root runs the commands it names: it must be owned by root and writable by root alone " +
           fix(path, owner, "go-w");
  };
  const auto refused_bundle = [&](const std::string& owner, const std::string& mode) {
    const std::string& path = config.client_bundle;
    return "Refused client key `" + path + "`: owned by " + owner + " with mode " + mode +
           ", but it holds the host's private key: it must be owned by root and readable by root alone " +
           fix(path, owner, "go-rwx");
  };
  const auto refused_ca = [&](const std::string& owner, const std::string& mode) {
    const std::string& path = config.ca_certs;
    return "Refused certificate `" + path + "`: owned by " + owner + " with mode " + mode +
           ", but it names whom root trusts as the server: it must be owned by root and writable by root alone " +
           fix(path, owner, "go-w");
  };
  struct File {
    uid_t owner;
    mode_t mode;
  };
  const struct {
    const char* name;
    File config;
    File bundle;
    std::string err; // empty: the run goes on and lists
    bool through_link = false;
    File ca{k_root, 0644}; // as the README installs it
  } cases[] = {
      {"as installed", {k_root, 0600}, {k_root, 0600}, ""},
      {"readable files", {k_root, 0644}, {k_root, 0400}, ""},
      {"configuration readable by its group", {k_root, 0640}, {k_root, 0600}, ""},
      {"configuration writable by its group",
       {k_root, 0664},
       {k_root, 0600},
       refused_config(config_path, "root (uid 0)", "0664")},
      {"configuration writable by all",
       {k_root, 0666},
       {k_root, 0600},
       refused_config(config_path, "root (uid 0)", "0666")},
      {"configuration writable by others only",
       {k_root, 0602},
       {k_root, 0600},
       refused_config(config_path, "root (uid 0)", "0602")},
      {"configuration of another user",
       {k_nobody, 0600},
       {k_root, 0600},
       refused_config(config_path, "nobody (uid 65534)", "0600")},
      {"bundle readable by its group", {k_root, 0600}, {k_root, 0640}, refused_bundle("root (uid 0)", "0640")},
      {"bundle readable by others", {k_root, 0600}, {k_root, 0604}, refused_bundle("root (uid 0)", "0604")},
      {"bundle writable by its group", {k_root, 0600}, {k_root, 0620}, refused_bundle("root (uid 0)", "0620")},
      {"bundle readable and writable by all", {k_root, 0600}, {k_root, 0666}, refused_bundle("root (uid 0)", "0666")},
      {"bundle of another user, readable by that user alone",
       {k_root, 0600},
       {k_nobody, 0600},
       refused_bundle("nobody (uid 65534)", "0600")},
      {"certificate authorities writable by all",
       {k_root, 0600},
       {k_root, 0600},
       refused_ca("root (uid 0)", "0666"),
       false,
       {k_root, 0666}},
      {"certificate authorities of another user",
       {k_root, 0600},
       {k_root, 0600},
       refused_ca("nobody (uid 65534)", "0644"),
       false,
       {k_nobody, 0644}},
      {"both refused: the configuration is judged first",
       {k_nobody, 0666},
       {k_root, 0644},
       refused_config(config_path, "nobody (uid 65534)", "0666")},
      {"configuration through a link", {k_root, 0644}, {k_root, 0600}, "", true},
      {"configuration writable by all through a link",
       {k_root, 0666},
       {k_root, 0600},
       refused_config(link_path, "root (uid 0)", "0666"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(config_path.c_str(), c.config.owner, 0), 0);
    ASSERT_EQ(::chmod(config_path.c_str(), c.config.mode), 0);
    ASSERT_EQ(::chown(config.client_bundle.c_str(), c.bundle.owner, 0), 0);
    ASSERT_EQ(::chmod(config.client_bundle.c_str(), c.bundle.mode), 0);
    ASSERT_EQ(::chown(config.ca_certs.c_str(), c.ca.owner, 0), 0);
    ASSERT_EQ(::chmod(config.ca_certs.c_str(), c.ca.mode), 0);
    const auto before = server.requests().size();
    const auto result = run_client(CORVANE_CLIENT_PATH, {"-c", c.through_link ? link_path : config_path, "list"});
    EXPECT_EQ(result.err, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, "Pending actions\nAction\tIP\t\tJail\n");
      EXPECT_EQ(server.requests().size(), before + 1);
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(server.requests().size(), before);
    }
  }
}

// Run as root, a file that root trusts is refused when another user could
// change what its path names, however the file itself looks. Here that user
// turned `ca_certs` into a symbolic link to the arguments of a process of
// root's (a setuid program they started), which procfs shows as a regular
// file of root's, read-only, holding the certificate authority they chose:
// in a directory of theirs, or as their link in /tmp. The line names the
// culprit, and nothing reaches the server.
TEST_F(FilesEndToEnd, AsRootRefusesAPathThatAnotherUserCouldChange) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the paths are judged in runs as root; this test runs as uid " << ::geteuid();
  }
  ScratchDir dir;
  support::TlsServer server(pki().server, pki().root);
  server.set_script([](const support::RecordedRequest&) { return support::CannedAnswer{200, "[]"}; });
  const support::BackgroundProcess holder(
      {"/bin/sh", "-c", "while :; do sleep 1; done", "sh", "\n" + pki().root.certificate_pem()},
      dir.path() + "/holder.log");
  const std::string arguments = "/proc/" + std::to_string(holder.pid()) + "/cmdline";
  for (int tries = 0; read_file(arguments).value_or("").find("BEGIN CERTIFICATE") == std::string::npos; ++tries) {
    ASSERT_LT(tries, 1000) << "the holder never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  struct stat status {};
  ASSERT_EQ(::stat(arguments.c_str(), &status), 0);
  ASSERT_TRUE(S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & 0222) == 0)
      << "a file of root's that no one may write";

  constexpr uid_t k_nobody = 65534;
  const std::string theirs = dir.path() + "/theirs";
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), k_nobody, k_nobody), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  const std::string swapped = theirs + "/ca.pem";
  std::filesystem::create_symlink(arguments, swapped);
  ASSERT_EQ(::lchown(swapped.c_str(), k_nobody, k_nobody), 0);
  const std::string in_tmp = "/tmp/" + std::filesystem::path(dir.path()).filename().string() + "-ca.pem";
  std::filesystem::create_symlink(arguments, in_tmp);
  const struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() { std::filesystem::remove(path); }
  } removed{in_tmp};
  ASSERT_EQ(::lchown(in_tmp.c_str(), k_nobody, k_nobody), 0);
  const std::string roots = dir.path() + "/root.pem";
  std::filesystem::create_symlink(arguments, roots);

  const std::string reason = ", but it names whom root trusts as the server: ";
  const struct {
    const char* name;
    std::string ca_certs;
    std::string err;
  } cases[] = {
      {"a directory of another user's, its file swapped for a link", swapped,
       "Refused certificate `" + swapped + "`: directory `" + theirs +
           "` is owned by nobody (uid 65534) with mode 0755" + reason +
           "every directory on its path must be owned by root and writable by root alone (chown root:root " + theirs +
           "; chmod go-w " + theirs + ")\n"},
      {"another user's link in /tmp", in_tmp,
       "Refused certificate `" + in_tmp + "`: symbolic link `" + in_tmp + "` is owned by nobody (uid 65534)" + reason +
           "every symbolic link on its path must be owned by root (rm -- " + in_tmp +
           ", then put root's own in its place)\n"},
      {"root's own link to the process's arguments", roots,
       "Refused certificate `" + roots + "`: `" + arguments + "` is a file of procfs, made up as it is read" + reason +
           "it must be a file stored on disk (copy it to one)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = pki().config(dir, server.base_address());
    config.ca_certs = c.ca_certs;
    const auto result = run_client(CORVANE_CLIENT_PATH, {"-c", support::write_config(dir, config), "process"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    server.wait_until_idle();
    EXPECT_EQ(server.certificates_received(), 0);
    EXPECT_EQ(server.requests().size(), 0U) << "a request reached the server";
  }
}

class ExampleEndToEnd : public support::PkiFixture<> {};

// The example configuration of the package, set up as the README does (its
// paths and address replaced), passes `check`, and its ban and unban commands
// share calls of up to 100 addresses: a host sent the thousands of bans in
// force of its fleet starts fail2ban-client once per hundred.
TEST_F(ExampleEndToEnd, PassesCheckAndSharesCallsOfAHundred) {
  ScratchDir dir;
  support::TlsServer server(pki().server, pki().root);
  const config::Config files = pki().config(dir, server.base_address());
  std::ifstream example(std::string(CORVANE_SOURCE_DIR) + "/packaging/examples/config.toml");
  ASSERT_TRUE(example) << "no example configuration";
  const std::pair<std::string_view, std::string> replaced[] = {
      {"client_bundle = ", files.client_bundle}, {"ca_certs = ", files.ca_certs}, {"address = ", files.address}};
  std::string text;
  for (std::string line; std::getline(example, line);) {
    for (const auto& [key, value] : replaced) {
      if (line.starts_with(key)) {
        line = std::string(key) + "\"" + value + "\"";
      }
    }
    text += line + "\n";
  }
  const std::string config_path = dir.write("config.toml", text, 0600);
  // fail2ban-client as found in PATH: a script that records its arguments.
  const std::string log = dir.path() + "/calls.log";
  std::filesystem::create_directory(dir.path() + "/bin");
  dir.write("bin/fail2ban-client", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\n", 0755);
  const char* path = std::getenv("PATH");
  const support::ChildOptions options{
      .env = {{"PATH", dir.path() + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")}}};

  const auto check = run_client(CORVANE_CLIENT_PATH, {"-c", config_path, "check"}, options);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "");
  EXPECT_TRUE(server.requests().empty());

  std::string actions;
  std::string hundred;
  std::string ids;
  int id = 0;
  const auto add = [&](const std::string& name, const std::string& ip) {
    ++id;
    actions += (id > 1 ? "," : "") + ("{\"id\":" + std::to_string(id) + ",\"action\":\"" + name + "\",\"ip\":\"" + ip +
                                      "\",\"jail\":\"sshd\"}");
    ids += (id > 1 ? "," : "") + std::to_string(id);
  };
  for (int n = 1; n <= 101; ++n) {
    add("ban", "10.0.0." + std::to_string(n));
    if (n <= 100) {
      hundred += " 10.0.0." + std::to_string(n);
    }
  }
  add("unban", "10.0.0.1");
  add("unban", "2001:db8::1/64");
  add("unban-all", "");
  server.enqueue({200, "[" + actions + "]"});
  server.enqueue({201});

  const auto result = run_client(CORVANE_CLIENT_PATH, {"-c", config_path, "process"}, options);

  const std::string calls[] = {"set ravelin banip" + hundred, "set ravelin banip 10.0.0.101",
                               "unban 10.0.0.1 2001:db8::/64", "reload --unban ravelin"};
  std::string announced;
  std::string recorded;
  for (const auto& call : calls) {
    announced += "Running command fail2ban-client " + call + "\n";
    recorded += call + "\n";
  }
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, announced);
  EXPECT_EQ(result.err, "");
  std::ifstream calls_log(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(calls_log), {}), recorded);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("\"ids\":[" + ids + "]"), std::string::npos) << requests[1].body;
}

} // namespace
} // namespace corvane
