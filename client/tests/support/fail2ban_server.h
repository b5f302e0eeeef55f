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

// A real fail2ban server run in the foreground for a test: the system's
// fail2ban, or where CORVANE_FAIL2BAN_ROOT names a directory, the fail2ban
// of another Debian release unpacked there (scripts/fetch-fail2ban.sh), with
// that release's own programs and action files. Its configuration, socket,
// pid file and log live in a scratch directory and its database in memory,
// so the host's own fail2ban is never involved. Its one jail watches an
// empty file, so only commands ban. Stopped when the object goes away.
class Fail2BanServer {
public:
  // Why the fail2ban under test cannot run here with `action`, or nothing
  // when it can.
  static std::optional<std::string> unavailable(Fail2BanAction action = Fail2BanAction::Nothing);

  // Starts the server with the jail `jail` and waits until the jail answers.
  Fail2BanServer(const ScratchDir& dir, std::string jail, Fail2BanAction action = Fail2BanAction::Nothing);
  ~Fail2BanServer();
  Fail2BanServer(const Fail2BanServer&) = delete;
  Fail2BanServer& operator=(const Fail2BanServer&) = delete;

  // `commands` pointed at this server: the options that name its socket and
  // configuration stand before the arguments of each, and the fail2ban-client
  // of the fail2ban under test replaces one looked up in PATH, so that the
  // client's own default commands drive it, unchanged otherwise.
  config::Fail2BanCommands driving(config::Fail2BanCommands commands) const;
  // The same with another socket, where no server may listen.
  config::Fail2BanCommands driving(config::Fail2BanCommands commands, const std::string& socket) const;

  // Runs the fail2ban-client of the fail2ban under test against this server.
  ChildResult client(const std::vector<std::string>& command) const;

  // The addresses banned in `jail`, sorted; nothing when the server does not
  // answer the question (no such jail, or the server is not up).
  std::optional<std::vector<std::string>> banned(const std::string& jail) const;

  // The server's log, for failure messages.
  std::string log() const;

private:
  void stop();
  std::vector<std::string> client_options(const std::string& socket) const;

  // A program name, looked up in PATH, or a path.
  std::string m_client_program;
  std::string m_config_dir;
  std::string m_socket;
  std::string m_log_path;
  std::string m_output_path;
  std::optional<BackgroundProcess> m_process;
};

} // namespace corvane::support
