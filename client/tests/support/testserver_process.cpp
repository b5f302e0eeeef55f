/*
 * Runs the test server as a child process and reads back what it logged. The constructor starts it
 * on port 0, then waits for its first output line to learn the real port; without a valid line it
 * kills the child and throws. stop ends the child with SIGTERM and may succeed only once.
 * read_request_log works on the log file alone and needs no running process.
 */
#include "support/testserver_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/unique_fd.h"

namespace corvane::support {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds for a server that hangs; a sanitized build on a busy machine needs
// seconds to start, never this long.
constexpr std::chrono::seconds k_start_bound{60};
constexpr std::chrono::seconds k_stop_bound{30};
constexpr std::string_view k_listening = "listening on https://127.0.0.1:";

std::vector<std::string> arguments_of(const std::string& program, const TestServerOptions& options) {
  // Port 0 leaves the choice to the system; the constructor learns the number from the server's
  // output.
  std::vector<std::string> arguments{program,       "--cert",          options.cert, "--key", options.key,
                                     "--client-ca", options.client_ca, "--port",     "0"};
  const std::pair<const char*, const std::string*> optional_files[] = {{"--actions", &options.actions},
                                                                       {"--request-log", &options.request_log}};
  for (const auto& [option, path] : optional_files) {
    if (!path->empty()) {
      arguments.insert(arguments.end(), {option, *path});
    }
  }
  if (options.keep_confirmed) {
    arguments.emplace_back("--keep-confirmed");
  }
  return arguments;
}

// Reads from `fd` until the first line end, end of file or the deadline.
std::string read_first_line(int fd, Clock::time_point deadline) {
  std::string text;
  while (text.find('\n') == std::string::npos) {
    // Recomputed each round, so output that trickles in can't extend the deadline. The check for
    // zero or less comes before poll, which would wait forever on a negative timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd poll_fd{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&poll_fd, 1, static_cast<int>(left.count())) == 0) {
      break;
    }
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // May lack a line end after a timeout or an early exit; the caller has to check.
  return text;
}

} // namespace

TestServerProcess::TestServerProcess(const std::string& program, const TestServerOptions& options) {
  m_process.emplace(arguments_of(program, options), "");
  const std::string line = read_first_line(m_process->output(), Clock::now() + k_start_bound);
  // The line end proves that the number is complete: a read cut off at ":438" would otherwise pass
  // for port 438. From ":43817" and a line end, atoi reads 43817.
  if (line.starts_with(k_listening) && line.ends_with('\n')) {
    m_port = std::atoi(line.c_str() + k_listening.size());
  }
  // Still 0 when the line didn't match. The child is killed here because a throwing constructor
  // leaves no object to stop it; -1 in the message means that no exit status was obtained.
  if (m_port <= 0) {
    const auto status = m_process->stop(SIGKILL, k_stop_bound);
    throw std::runtime_error(program + " did not come up (exit status " + std::to_string(status.value_or(-1)) +
                             ", first output '" + line + "')");
  }
}

std::string TestServerProcess::base_address() const { return "https://127.0.0.1:" + std::to_string(m_port); }

int TestServerProcess::stop() {
  if (!m_process) {
    throw std::logic_error("the test server is not running");
  }
  const auto status = m_process->stop(SIGTERM, k_stop_bound);
  // Cleared before the status is checked, so a further call throws logic_error even after a failed
  // stop.
  m_process.reset();
  if (!status) {
    throw std::runtime_error("the test server did not stop on SIGTERM; killed it");
  }
  return *status;
}

void PrintTo(const LoggedRequest& request, std::ostream* stream) {
  *stream << request.method << ' ' << request.path << " body " << testing::PrintToString(request.body) << " from "
          << testing::PrintToString(request.subject);
}

std::vector<LoggedRequest> read_request_log(const std::string& path) {
  const auto text = read_file(path, std::numeric_limits<std::size_t>::max());
  if (!text) {
    throw std::runtime_error("cannot read the request log " + path + ": " + text.error().message);
  }
  std::vector<LoggedRequest> requests;
  std::size_t start = 0;
  // Takes only lines that have their line end, so an entry the server is still writing is left out
  // rather than failing to parse.
  for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    // Broken JSON, a missing key or a value that isn't a string throws a nlohmann::json exception,
    // so no entry is silently skipped.
    const auto entry = nlohmann::json::parse(text->substr(start, end - start));
    requests.push_back({entry.at("method").get<std::string>(), entry.at("path").get<std::string>(),
                        entry.at("body").get<std::string>(), entry.at("subject").get<std::string>()});
  }
  return requests;
}

} // namespace corvane::support
