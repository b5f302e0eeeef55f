#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/child_process.h"

namespace corvane::support {

// Files of one corvane-testserver run. Empty optional paths are left out.
struct TestServerOptions {
  std::string cert;            // server certificate chain (PEM)
  std::string key;             // server private key (PEM)
  std::string client_ca;       // authorities that client certificates must verify against
  std::string actions;         // JSON array of pending actions to start with
  std::string request_log;     // one JSON line per received request
  bool keep_confirmed = false; // confirmations leave the actions pending
};

// The built corvane-testserver as a child process on a free port of
// 127.0.0.1. The constructor returns once the server prints where it
// listens; it throws std::runtime_error when the server does not come up.
// The server is killed with the creating thread (or process) if the test
// dies without stopping it.
class TestServerProcess {
public:
  TestServerProcess(const std::string& program, const TestServerOptions& options);
  TestServerProcess(const TestServerProcess&) = delete;
  TestServerProcess& operator=(const TestServerProcess&) = delete;

  int port() const { return m_port; }
  // "https://127.0.0.1:PORT", the address for a client's configuration.
  std::string base_address() const;

  // Sends SIGTERM and waits for the server to end. Gives its exit status, or
  // 128 plus the signal number when a signal ended it. Throws when it has
  // not ended within a generous bound (it is then killed).
  int stop();

private:
  std::optional<BackgroundProcess> m_process;
  int m_port = 0;
};

// One line of the server's request log.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string subject; // of the client certificate, as "CN=...,O=..."
  bool operator==(const LoggedRequest&) const = default;
};

// Shows a logged request in test failure messages.
void PrintTo(const LoggedRequest& request, std::ostream* stream);

// Reads the request log written so far; throws when a line is not a log entry.
std::vector<LoggedRequest> read_request_log(const std::string& path);

} // namespace corvane::support
