// A ban that really changes the firewall: in a network namespace of its own,
// `process` with the default commands drives a real fail2ban-server whose
// jail uses Debian's nftables action, and a connection from the banned
// address is refused until the server's unban lifts it. No packet leaves the
// namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <net/if.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

#include "config/config.h"
#include "core/unique_fd.h"
#include "support/action_queue.h"
#include "support/child_process.h"
#include "support/client_command.h"
#include "support/config_file.h"
#include "support/fail2ban_server.h"
#include "support/pki.h"
#include "support/sockets.h"

namespace corvane {
namespace {

using testing::Fail2BanAction;
using testing::Fail2BanServer;
using ::testing::ElementsAre;

std::optional<std::string> bring_loopback_up() {
  const UniqueFd socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!socket || ::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) {
    return std::string("cannot read the flags of lo: ") + std::strerror(errno);
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(socket.get(), SIOCSIFFLAGS, &request) != 0) {
    return std::string("cannot bring lo up: ") + std::strerror(errno);
  }
  return std::nullopt;
}

// Runs `body` on a thread of its own in a network namespace of its own with
// only its loopback, up. The threads and child processes it starts inherit
// the namespace; the rest of the test process keeps the host's. Gives why
// that cannot be done here, without running `body`.
std::optional<std::string> in_private_network(const std::function<void()>& body) {
  std::optional<std::string> refused;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      refused = std::string("no network namespace of its own (needs root or CAP_SYS_ADMIN): ") +
                std::strerror(errno);
      return;
    }
    if ((refused = bring_loopback_up())) {
      return;
    }
    try {
      body();
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  });
  worker.join();
  return refused;
}

TEST(FirewallEndToEnd, BannedAddressIsRefusedUntilTheUnbanLiftsIt) {
  if (const auto missing = Fail2BanServer::unavailable(Fail2BanAction::Nftables)) {
    GTEST_SKIP() << "fail2ban with nftables cannot run here: " << *missing;
  }
  const auto refused = in_private_network([] {
    testing::ScratchDir dir;
    const auto pki = testing::TestPki::generate();
    const Fail2BanServer fail2ban(dir, "ravelin", Fail2BanAction::Nftables);
    testing::ActionQueueServer queue(pki);
    auto config = pki.config(dir, queue.base_url());
    config.fail2ban_commands =
        testing::with_options(config::FailToBanCommands::defaults(), fail2ban.client_options());
    const auto config_path = testing::write_config(dir, config);
    const testing::RawListener listener;
    const auto process = [&](const api::Action& action) {
      queue.add({action});
      const auto run = testing::run_client(CORVANE_CLIENT_PATH, {"-c", config_path, "process"});
      EXPECT_EQ(run.status, 0) << run.out << run.err << fail2ban.log();
    };

    ASSERT_TRUE(testing::connects_from("127.0.0.2", listener.port())) << "before the ban";
    process({1, "ban", "127.0.0.2", "sshd"});
    EXPECT_FALSE(testing::connects_from("127.0.0.2", listener.port())) << "while banned\n" << fail2ban.log();
    EXPECT_TRUE(testing::connects_from("127.0.0.3", listener.port())) << "another address of the host";
    // The server writes every address with its prefix.
    process({2, "unban", "127.0.0.2/32", "sshd"});
    EXPECT_TRUE(testing::connects_from("127.0.0.2", listener.port())) << "after the unban\n" << fail2ban.log();
    EXPECT_THAT(queue.confirmations(), ElementsAre(ElementsAre(1), ElementsAre(2)));
  });
  if (refused) {
    GTEST_SKIP() << *refused;
  }
}

} // namespace
} // namespace corvane
