/*
 * Starts a forwarding proxy as a child process and lets a test ask which tunnels it opened. The
 * constructor picks a free port, writes the configuration and returns once that port accepts a
 * connection. The later counts come from searching the log file, whose path is shared by the
 * configuration and the queries.
 */
#include "support/tinyproxy.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/file.h"
#include "core/unique_fd.h"
#include "support/sockets.h"

namespace corvane::support {
std::optional<std::string> TinyProxy::program() {
  for (const char* path : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy", "/usr/local/bin/tinyproxy"}) {
    if (::access(path, X_OK) == 0) {
      return path;
    }
  }
  return std::nullopt;
}

TinyProxy::TinyProxy(const ScratchDir& dir, int connect_port)
    : m_log_path(dir.path() + "/tinyproxy.log"), m_port(free_loopback_port()) {
  const auto path = program();
  if (!path) {
    throw std::runtime_error("tinyproxy is not installed");
  }
  const std::string config = dir.write("tinyproxy.conf", "Port " + std::to_string(m_port) +
                                                             "\n"
                                                             "Listen 127.0.0.1\n"
                                                             "Timeout 30\n"
                                                             "MaxClients 8\n"
                                                             "LogLevel Connect\n"
                                                             "LogFile \"" +
                                                             m_log_path +
                                                             "\"\n"
                                                             "Allow 127.0.0.1\n"
                                                             "ConnectPort " +
                                                             std::to_string(connect_port) + "\n");
  m_process.emplace(std::vector<std::string>{*path, "-d", "-c", config}, "/dev/null");
  // Each round sleeps for at least a millisecond, so 10000 rounds give the proxy ten seconds or
  // more. A child that has already ended is noticed in the same round, and its log goes into the
  // exception at once instead of after the full wait.
  for (int waited = 0; !connect_loopback(m_port); ++waited) {
    if (m_process->wait_for_end(std::chrono::milliseconds(0))) {
      throw std::runtime_error("tinyproxy ended at start; its log: " + log());
    }
    if (waited == 10000) {
      throw std::runtime_error("tinyproxy did not start; its log: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TinyProxy::~TinyProxy() { m_process->stop(SIGTERM, std::chrono::seconds(30)); }

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

int TinyProxy::connects(std::string_view authority) const {
  // The space after the authority keeps one port from matching as the start of another:
  // "localhost:80" does not count a line for "localhost:8080".
  const std::string needle = "CONNECT " + std::string(authority) + " ";
  const std::string text = log();
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// An unreadable log gives an empty text, for which connects() counts 0.
std::string TinyProxy::log() const { return read_file(m_log_path).value_or(""); }

} // namespace corvane::support
