#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "support/child_process.h"

namespace corvane::support {

// A real HTTP proxy (Debian's tinyproxy) on 127.0.0.1, run in the foreground
// for one test and stopped when the object goes away.
class TinyProxy {
public:
  // The installed program, if any.
  static std::optional<std::string> program();

  // Allows CONNECT to `connect_port` only; config and log live in `dir`.
  TinyProxy(const ScratchDir& dir, int connect_port);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  // "http://127.0.0.1:{port}", the form proxy variables take.
  std::string url() const;
  // How many CONNECT requests for `authority` ("host:port") it has logged.
  int connects(std::string_view authority) const;
  std::string log() const;

private:
  std::string m_log_path;
  int m_port = 0;
  std::optional<BackgroundProcess> m_process;
};

} // namespace corvane::support
