#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/child_process.h"

namespace corvane::testing {

// A real fail2ban server (Debian's fail2ban) run in the foreground for a
// test. Its configuration, socket, pid file and log live in a scratch
// directory and its database in memory, so the host's own fail2ban is never
// involved. Its one jail watches an empty file and its ban and unban actions
// do nothing, so no firewall is touched. Stopped when the object goes away.
class Fail2BanServer {
public:
  // Why fail2ban cannot run here at all, or nothing when it can.
  static std::optional<std::string> unavailable();

  // Starts the server with the jail `jail` and waits until the jail answers.
  Fail2BanServer(const ScratchDir& dir, std::string jail);
  ~Fail2BanServer();
  Fail2BanServer(const Fail2BanServer&) = delete;
  Fail2BanServer& operator=(const Fail2BanServer&) = delete;

  // The options that point fail2ban-client at this server and its
  // configuration, to stand before the command.
  std::vector<std::string> client_options() const;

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
  pid_t m_pid = -1;
};

} // namespace corvane::testing
