// `process` driving a real fail2ban: the server's actions go through
// fail2ban-client into a running fail2ban-server, and the jail's banned list
// shows what they did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/child_process.h"
#include "support/client_command.h"
#include "support/config_file.h"
#include "support/fail2ban_server.h"
#include "support/pki.h"
#include "support/tls_server.h"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using testing::CannedAnswer;
using testing::ChildResult;
using testing::Fail2BanServer;
using testing::RecordedRequest;
using testing::run_client;
using testing::ScratchDir;
using testing::TestPki;
using testing::TlsServer;

constexpr const char* k_jail = "ravelin";

struct ServerAction {
  std::int64_t id;
  std::string action;
  std::string ip;
  std::string jail;
};

std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.starts_with(prefix)) {
      lines.push_back(line);
    }
  }
  return lines;
}

struct ProcessRun {
  ChildResult child;
  // The ids of the confirmation, when one was sent.
  std::optional<std::vector<std::int64_t>> confirmed;
};

// One coordination server, one fail2ban server and one configuration for
// the whole suite: fail2ban is slow to start.
struct SharedSetup {
  ScratchDir dir;
  TestPki pki = TestPki::generate();
  TlsServer server{pki.server, pki.root};
  Fail2BanServer fail2ban{dir, k_jail};
  std::string config_path;

  SharedSetup() {
    auto config = pki.config(dir, server.base_url());
    const auto fail2ban_client = [&](std::vector<std::string> command) {
      auto args = fail2ban.client_options();
      args.insert(args.end(), command.begin(), command.end());
      return config::Fail2BanCommand{"fail2ban-client", args};
    };
    config.fail2ban_commands = {
        .ban_command = fail2ban_client({"set", "{jail}", "banip", "{ip}"}),
        .unban_command = fail2ban_client({"set", "{jail}", "unbanip", "{ip}"}),
        // Reloading reads the jail's configuration on the client side, hence
        // the configuration directory among the options.
        .unban_all_command = fail2ban_client({"reload", "--unban", "{jail}"}),
    };
    config_path = testing::write_config(dir, config);
  }
};

class Fail2BanEndToEnd : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_unavailable = Fail2BanServer::unavailable();
    if (s_unavailable) {
      return;
    }
    try {
      s_shared = std::make_unique<SharedSetup>();
    } catch (const std::exception& error) {
      s_start_error = error.what();
    }
  }

  static void TearDownTestSuite() { s_shared.reset(); }

  void SetUp() override {
    if (s_unavailable) {
      GTEST_SKIP() << "fail2ban cannot run here: " << *s_unavailable;
    }
    ASSERT_TRUE(s_shared) << s_start_error;
  }

  // Every test starts from an empty jail, whatever the one before left.
  void TearDown() override {
    if (s_shared) {
      s_shared->fail2ban.client({"unban", "--all"});
    }
  }

  static Fail2BanServer& fail2ban() { return s_shared->fail2ban; }

  // The announcement for `command` run through fail2ban-client.
  static std::string announced(const std::vector<std::string>& command) {
    std::string line = "Running command fail2ban-client";
    for (const auto& argument : fail2ban().client_options()) {
      line += " " + argument;
    }
    for (const auto& argument : command) {
      line += " " + argument;
    }
    return line;
  }

  // Runs `process` once against a coordination server that hands out
  // `actions` and accepts the confirmation.
  static ProcessRun process(const std::vector<ServerAction>& actions) {
    auto& shared = *s_shared;
    nlohmann::json body = nlohmann::json::array();
    for (const auto& action : actions) {
      body.push_back({{"id", action.id}, {"action", action.action}, {"ip", action.ip}, {"jail", action.jail}});
    }
    shared.server.set_script([changes = body.dump()](const RecordedRequest& request) {
      if (request.target == "/changes") {
        return CannedAnswer{200, changes};
      }
      return CannedAnswer{request.target == "/confirm-action" ? 201 : 404};
    });
    const auto earlier = shared.server.requests().size();
    ProcessRun run{run_client(CORVANE_CLIENT_PATH, {"-c", shared.config_path, "process"}), std::nullopt};
    const auto requests = shared.server.requests();
    for (auto at = earlier; at < requests.size(); ++at) {
      if (requests[at].target == "/confirm-action") {
        run.confirmed = nlohmann::json::parse(requests[at].body).at("ids").get<std::vector<std::int64_t>>();
      }
    }
    return run;
  }

  // What went on, for a failed check.
  static std::string report(const ChildResult& child) {
    return "stdout:\n" + child.out + "stderr:\n" + child.err + "fail2ban log:\n" + fail2ban().log();
  }

  static inline std::optional<std::string> s_unavailable;
  static inline std::string s_start_error;
  static inline std::unique_ptr<SharedSetup> s_shared;
};

TEST_F(Fail2BanEndToEnd, BanUnbanAndUnbanAllReachTheJail) {
  const auto ban = process({{11, "ban", "192.0.2.1", k_jail},
                            {12, "ban", "2001:db8::1", k_jail},
                            {13, "ban", "198.51.100.0/24", k_jail}});
  EXPECT_EQ(ban.child.status, 0) << report(ban.child);
  EXPECT_THAT(lines_starting(ban.child.out, "Running command "),
              ElementsAre(announced({"set", k_jail, "banip", "192.0.2.1"}),
                          announced({"set", k_jail, "banip", "2001:db8::1"}),
                          announced({"set", k_jail, "banip", "198.51.100.0/24"})));
  EXPECT_THAT(ban.confirmed, Optional(ElementsAre(11, 12, 13)));
  EXPECT_THAT(fail2ban().banned(k_jail), Optional(ElementsAre("192.0.2.1", "198.51.100.0/24", "2001:db8::1")));

  const auto unban = process({{14, "unban", "192.0.2.1", k_jail}});
  EXPECT_EQ(unban.child.status, 0) << report(unban.child);
  EXPECT_THAT(lines_starting(unban.child.out, "Running command "),
              ElementsAre(announced({"set", k_jail, "unbanip", "192.0.2.1"})));
  EXPECT_THAT(unban.confirmed, Optional(ElementsAre(14)));
  EXPECT_THAT(fail2ban().banned(k_jail), Optional(ElementsAre("198.51.100.0/24", "2001:db8::1")));

  const auto unban_all = process({{15, "unban-all", "0.0.0.0/0", k_jail}});
  EXPECT_EQ(unban_all.child.status, 0) << report(unban_all.child);
  EXPECT_THAT(lines_starting(unban_all.child.out, "Running command "),
              ElementsAre(announced({"reload", "--unban", k_jail})));
  EXPECT_THAT(unban_all.confirmed, Optional(ElementsAre(15)));
  EXPECT_THAT(fail2ban().banned(k_jail), Optional(IsEmpty()));
  EXPECT_THAT(lines_starting(ban.child.err + unban.child.err + unban_all.child.err, "Unable "), IsEmpty());
}

// fail2ban-client exits non-zero for a jail that does not exist.
TEST_F(Fail2BanEndToEnd, RejectedBanStopsTheRunAndGoesUnconfirmed) {
  const auto run = process({{21, "ban", "192.0.2.7", k_jail},
                            {22, "ban", "192.0.2.8", "no-such-jail"},
                            {23, "ban", "192.0.2.9", k_jail}});
  EXPECT_EQ(run.child.status, 1) << report(run.child);
  EXPECT_THAT(lines_starting(run.child.out, "Running command "),
              ElementsAre(announced({"set", k_jail, "banip", "192.0.2.7"}),
                          announced({"set", "no-such-jail", "banip", "192.0.2.8"})));
  EXPECT_THAT(lines_starting(run.child.err, "Unable "),
              ElementsAre("Unable to run previous command. Error: Return status is not successful!"));
  EXPECT_THAT(run.confirmed, Optional(ElementsAre(21)));
  EXPECT_THAT(fail2ban().banned(k_jail), Optional(ElementsAre("192.0.2.7")));
}

} // namespace
} // namespace corvane
