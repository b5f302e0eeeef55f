#include "support/testserver_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/unique_fd.h"

extern char** environ;

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds for a server that hangs; a sanitized build on a busy machine needs
// seconds to start, never this long.
constexpr std::chrono::seconds k_start_bound{60};
constexpr std::chrono::seconds k_stop_bound{30};
constexpr std::string_view k_listening = "listening on https://127.0.0.1:";

int decode_wait_status(int wait_status) {
  return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

int kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return decode_wait_status(wait_status);
}

std::vector<std::string> arguments_of(const std::string& program, const TestServerOptions& options) {
  std::vector<std::string> arguments{program,        "--cert",      options.cert, "--key", options.key,
                                     "--client-ca", options.client_ca, "--port",     "0"};
  const std::pair<const char*, const std::string*> optional_files[] = {
      {"--actions", &options.actions}, {"--request-log", &options.request_log}};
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
  return text;
}

} // namespace

TestServerProcess::TestServerProcess(const std::string& program, const TestServerOptions& options) {
  auto arguments = arguments_of(program, options);
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(127);
    }
    ::dup2(write_end.get(), STDOUT_FILENO);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  write_end.reset();

  const std::string line = read_first_line(read_end.get(), Clock::now() + k_start_bound);
  if (line.starts_with(k_listening) && line.ends_with('\n')) {
    m_port = std::atoi(line.c_str() + k_listening.size());
  }
  if (m_port <= 0) {
    const int status = kill_and_reap(pid);
    throw std::runtime_error(program + " did not come up (exit status " + std::to_string(status) +
                             ", first output '" + line + "')");
  }
  m_pid = pid;
}

TestServerProcess::~TestServerProcess() {
  if (m_pid > 0) {
    kill_and_reap(m_pid);
  }
}

std::string TestServerProcess::base_address() const { return "https://127.0.0.1:" + std::to_string(m_port); }

int TestServerProcess::stop() {
  if (m_pid <= 0) {
    throw std::logic_error("the test server is not running");
  }
  const pid_t pid = std::exchange(m_pid, -1);
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + k_stop_bound;
  for (;;) {
    int wait_status = 0;
    const pid_t ended = ::waitpid(pid, &wait_status, WNOHANG);
    if (ended == pid) {
      return decode_wait_status(wait_status);
    }
    if (ended < 0 && errno != EINTR) {
      throw std::runtime_error("waitpid failed");
    }
    if (Clock::now() > deadline) {
      kill_and_reap(pid);
      throw std::runtime_error("the test server did not stop on SIGTERM; killed it");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PrintTo(const LoggedRequest& request, std::ostream* stream) {
  *stream << request.method << ' ' << request.path << " body " << ::testing::PrintToString(request.body)
          << " from " << ::testing::PrintToString(request.subject);
}

std::vector<LoggedRequest> read_request_log(const std::string& path) {
  const auto text = read_file(path, std::numeric_limits<std::size_t>::max());
  if (!text) {
    throw std::runtime_error("cannot read the request log " + path + ": " + text.error().message);
  }
  std::vector<LoggedRequest> requests;
  std::size_t start = 0;
  for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    const auto entry = nlohmann::json::parse(text->substr(start, end - start));
    requests.push_back({entry.at("method").get<std::string>(), entry.at("path").get<std::string>(),
                        entry.at("body").get<std::string>(), entry.at("subject").get<std::string>()});
  }
  return requests;
}

} // namespace corvane::testing
