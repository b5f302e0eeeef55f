#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "config/config.h"
#include "support/child_process.h"

namespace corvane::support {

// What the jail's ban and unban do.
enum class Fail2BanAction {
  // Nothing: no firewall is touched.
  Nothing,
  // Debian's own nftables-allports action: packets from a banned address are
  // rejected; its set holds single addresses, no networks. Only for a test in
  // a network namespace of its own.
  Nftables,
  // Debian's own iptables-allports action, one rule per ban, hosts and
  // networks alike. Only for a test in a network namespace of its own.
  Iptables,
};

// A real fail2ban server (Debian's fail2ban) run in the foreground for a
// test. Its configuration, socket, pid file and log live in a scratch
// directory and its database in memory, so the host's own fail2ban is never
// involved. Its one jail watches an empty file, so only commands ban.
// Stopped when the object goes away.
class Fail2BanServer {
public:
  // Why fail2ban cannot run here with `action`, or nothing when it can.
  static std::optional<std::string> unavailable(Fail2BanAction action = Fail2BanAction::Nothing);

  // Starts the server with the jail `jail` and waits until the jail answers.
  Fail2BanServer(const ScratchDir& dir, std::string jail, Fail2BanAction action = Fail2BanAction::Nothing);
  ~Fail2BanServer();
  Fail2BanServer(const Fail2BanServer&) = delete;
  Fail2BanServer& operator=(const Fail2BanServer&) = delete;

  // The options that point fail2ban-client at this server and its
  // configuration, to stand before the command.
  std::vector<std::string> client_options() const;
  // The same with another socket, where no server may listen.
  std::vector<std::string> client_options(const std::string& socket) const;

  // Runs fail2ban-client with `client_options()` and `command`.
  ChildResult client(const std::vector<std::string>& command) const;

  // The addresses banned in `jail`, sorted; nothing when the server does not
  // answer the question (no such jail, or the server is not up).
  std::optional<std::vector<std::string>> banned(const std::string& jail) const;

  // The server's log, for failure messages.
  std::string log() const;

private:
  void stop();

  std::string m_config_dir;
  std::string m_socket;
  std::string m_log_path;
  std::string m_output_path;
  std::optional<BackgroundProcess> m_process;
};

// `commands` with `options` put before the arguments of each, so that the
// client's own default commands drive a test's server unchanged otherwise.
config::FailToBanCommands with_options(config::FailToBanCommands commands, const std::vector<std::string>& options);

} // namespace corvane::support
