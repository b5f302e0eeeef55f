// Bans that really change the firewall: in a network namespace of its own,
// `process` with the default commands drives a real fail2ban-server whose
// jail uses one of Debian's firewall actions, and a connection from a banned
// address is refused until the server's unban lifts it. No packet leaves the
// namespace.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/action_queue.h"
#include "support/child_process.h"
#include "support/client_command.h"
#include "support/config_file.h"
#include "support/fail2ban_server.h"
#include "support/namespaces.h"
#include "support/pki.h"
#include "support/sockets.h"

namespace corvane {
namespace {

using support::Fail2BanAction;
using support::Fail2BanServer;

// Whether a connection from `source` completes after a step.
struct Reach {
  std::string source;
  bool connects;
};

constexpr bool k_accepted = true;
constexpr bool k_refused = false;

// One action through `process`, and what the firewall lets through after it.
struct Step {
  api::Action action;
  std::vector<Reach> after;
};

// Whether a connection from each source of `reaches` completes, tried side by
// side: the kernel answers a refused connection on loopback while the socket
// is still busy sending its SYN, drops that answer and takes the refusal from
// the SYN sent again a second later.
std::vector<bool> connections(support::RawListener& listener, const std::vector<Reach>& reaches) {
  std::vector<std::future<bool>> attempts;
  for (const auto& reach : reaches) {
    attempts.push_back(std::async(std::launch::async, support::connects_from, reach.source, listener.port()));
  }
  std::vector<bool> connected;
  for (auto& attempt : attempts) {
    connected.push_back(attempt.get());
  }
  // Emptying the listener's queue keeps its backlog from refusing instead.
  listener.take_connections();
  return connected;
}

// Runs `steps` in a network namespace of their own against a fail2ban-server
// whose jail uses `firewall`, each through one `process` with the default
// commands, and checks every connection after each. Every source connects
// before the first step, so a refusal is the firewall's doing. Gives why the
// machine cannot do this.
std::optional<std::string> expect_steps(Fail2BanAction firewall, const std::vector<Step>& steps) {
  if (const auto missing = Fail2BanServer::unavailable(firewall)) {
    return "fail2ban with this firewall cannot run here: " + *missing;
  }
  return support::in_private_network([&] {
    support::ScratchDir dir;
    const auto pki = support::TestPki::generate();
    const Fail2BanServer fail2ban(dir, "ravelin", firewall);
    support::ActionQueueServer queue(pki);
    auto config = pki.config(dir, queue.base_address());
    config.fail2ban_commands = fail2ban.driving(config::Fail2BanCommands::defaults());
    const auto config_path = support::write_config(dir, config);
    support::RawListener listener(support::Listening::EveryAddress);
    std::set<std::string> v6_sources;
    for (const auto& step : steps) {
      for (const auto& reach : step.after) {
        if (reach.source.find(':') != std::string::npos && v6_sources.insert(reach.source).second) {
          support::add_loopback_address(reach.source);
        }
      }
    }

    for (const auto& step : steps) {
      const auto connected = connections(listener, step.after);
      for (std::size_t i = 0; i < connected.size(); ++i) {
        ASSERT_TRUE(connected[i]) << step.after[i].source << " before any ban";
      }
    }
    std::vector<std::vector<std::int64_t>> confirmed;
    for (const auto& step : steps) {
      const auto& action = step.action;
      SCOPED_TRACE(action.action + " " + action.ip);
      queue.add({action});
      const auto run = support::run_client(CORVANE_CLIENT_PATH, {"-c", config_path, "process"});
      ASSERT_EQ(run.status, 0) << run.out << run.err << fail2ban.log();
      confirmed.push_back({action.id});
      const auto connected = connections(listener, step.after);
      for (std::size_t i = 0; i < connected.size(); ++i) {
        const auto& reach = step.after[i];
        EXPECT_EQ(connected[i], reach.connects)
            << reach.source << (reach.connects ? " refused" : " let through") << "; the jail holds "
            << testing::PrintToString(fail2ban.banned("ravelin")) << "\n"
            << fail2ban.log();
      }
    }
    EXPECT_EQ(queue.confirmations(), confirmed);
  });
}

TEST(FirewallEndToEnd, BannedAddressIsRefusedUntilTheUnbanLiftsIt) {
  // The server writes every address with its prefix.
  const std::vector<Step> steps{
      {{1, "ban", "127.0.0.2", "sshd"}, {{"127.0.0.2", k_refused}, {"127.0.0.3", k_accepted}}},
      {{2, "unban", "127.0.0.2/32", "sshd"}, {{"127.0.0.2", k_accepted}}},
  };
  if (const auto refused = expect_steps(Fail2BanAction::Nftables, steps)) {
    GTEST_SKIP() << *refused;
  }
}

// The action the README recommends. It holds every ban as a rule of its own,
// so bans that overlap are kept and lifted one by one: fail2ban bans a host
// inside a banned network as a ban and a rule of its own, and the unban of a
// network lifts that network's rule only. (fail2ban lifts the banned hosts
// inside a network only when the network itself is not banned.)
TEST(FirewallEndToEnd, IptablesActionLiftsEveryHostAndNetworkBanExactly) {
  const std::vector<Step> steps{
      {{1, "ban", "127.0.0.2/32", "sshd"}, {{"127.0.0.2", k_refused}, {"127.0.0.3", k_accepted}}},
      {{2, "ban", "127.0.4.0/24", "sshd"},
       {{"127.0.4.2", k_refused}, {"127.0.4.8", k_refused}, {"127.0.5.2", k_accepted}, {"127.0.0.2", k_refused}}},
      {{3, "ban", "127.0.4.8/32", "sshd"}, {{"127.0.4.8", k_refused}}},
      {{4, "ban", "127.0.4.9/32", "sshd"}, {{"127.0.4.9", k_refused}}},
      // The network still holds the host whose own ban is lifted.
      {{5, "unban", "127.0.4.8/32", "sshd"},
       {{"127.0.4.8", k_refused}, {"127.0.4.9", k_refused}, {"127.0.4.2", k_refused}}},
      // The host banned on its own stays banned without the network.
      {{6, "unban", "127.0.4.0/24", "sshd"},
       {{"127.0.4.2", k_accepted}, {"127.0.4.8", k_accepted}, {"127.0.4.9", k_refused}, {"127.0.0.2", k_refused}}},
      {{7, "unban", "127.0.4.9/32", "sshd"}, {{"127.0.4.9", k_accepted}, {"127.0.0.2", k_refused}}},
      {{8, "unban", "127.0.0.2/32", "sshd"}, {{"127.0.0.2", k_accepted}, {"127.0.0.3", k_accepted}}},
  };
  if (const auto refused = expect_steps(Fail2BanAction::Iptables, steps)) {
    GTEST_SKIP() << *refused;
  }
}

// An IPv4-compatible network goes to fail2ban in the form that every
// release reads, so its rule is made and lifted; a host goes as fail2ban
// lists it, so its own unban finds it. The unban of such a network lifts the
// bans inside it too: fail2ban lists the network in another form than the
// one it reads, so the unban cannot name it exactly.
TEST(FirewallEndToEnd, IptablesActionBansAndLiftsAnIpv4CompatibleNetwork) {
  const std::vector<Step> steps{
      {{1, "ban", "::203.0.113.77/120", "sshd"},
       {{"::203.0.113.9", k_refused},
        {"::203.0.113.7", k_refused},
        {"::203.0.114.9", k_accepted},
        {"::1", k_accepted}}},
      {{2, "ban", "::cb00:7107", "sshd"}, {{"::203.0.113.7", k_refused}}},
      // The network still holds the host whose own ban is lifted.
      {{3, "unban", "::203.0.113.7/128", "sshd"}, {{"::203.0.113.7", k_refused}, {"::203.0.113.9", k_refused}}},
      {{4, "ban", "::203.0.113.7", "sshd"}, {{"::203.0.113.7", k_refused}}},
      {{5, "unban", "::203.0.113.0/120", "sshd"},
       {{"::203.0.113.9", k_accepted}, {"::203.0.113.7", k_accepted}, {"::203.0.114.9", k_accepted}}},
      // A host alone: banned and lifted.
      {{6, "ban", "::CB00:7109/128", "sshd"}, {{"::203.0.113.9", k_refused}, {"::203.0.113.7", k_accepted}}},
      {{7, "unban", "::203.0.113.9", "sshd"}, {{"::203.0.113.9", k_accepted}}},
  };
  if (const auto refused = expect_steps(Fail2BanAction::Iptables, steps)) {
    GTEST_SKIP() << *refused;
  }
}

} // namespace
} // namespace corvane
