#include "support/child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::testing {
namespace {

const char* const k_proxy_variables[] = {"http_proxy", "HTTP_PROXY",  "https_proxy", "HTTPS_PROXY",
                                         "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

std::vector<std::string> child_environment(const ChildOptions& options) {
  std::map<std::string, std::optional<std::string>> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) {
      merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (const char* name : k_proxy_variables) {
    merged[name] = std::nullopt;
  }
  for (const auto& [name, value] : options.env) {
    merged[name] = value;
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) {
    if (value) {
      result.push_back(name + "=" + *value);
    }
  }
  return result;
}

constexpr std::chrono::milliseconds k_kill_check_interval{5};

void check(int rc, const char* what) {
  if (rc != 0) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
  }
}

} // namespace

ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      const ChildOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "file actions");
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  auto env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  check(posix_spawnattr_init(&attributes), "spawn attributes");
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = 0;
  const int spawn_rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  check(spawn_rc, "posix_spawnp");

  if (options.close_stdout) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  ChildResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (options.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  const auto kill_child = [&] { ::kill(options.own_process_group ? -pid : pid, SIGKILL); };
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int open_outputs = (out_pipe[0] >= 0 ? 1 : 0) + 1;
  while (open_outputs > 0) {
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill_child();
      break;
    }
    if (options.kill_when && options.kill_when()) {
      kill_child();
      break;
    }
    const auto wait = options.kill_when ? std::min(left, k_kill_check_interval) : left;
    const int ready = ::poll(fds, 3, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      throw std::runtime_error("poll failed");
    }
    bool output_grew = false;
    std::string* sinks[2] = {&result.out, &result.err};
    int* fd_slots[2] = {&out_pipe[0], &err_pipe[0]};
    for (int i = 0; i < 2; ++i) {
      if (*fd_slots[i] >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[65536];
        const ssize_t n = ::read(*fd_slots[i], buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
          output_grew |= i == 0;
        } else if (n == 0 || errno != EINTR) {
          ::close(*fd_slots[i]);
          *fd_slots[i] = -1;
          --open_outputs;
        }
      }
    }
    if (output_grew && options.kill_on_output && options.kill_on_output(result.out)) {
      kill_child();
      break;
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in_fd, options.input.data() + written, options.input.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      }
      if (n < 0 || written == options.input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {out_pipe[0], err_pipe[0], in_fd}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }

  int wait_status = 0;
  rusage usage{};
  while (::wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peak_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
  }
  return result;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_path = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::string ScratchDir::write(const std::string& name, const std::string& content, int mode) const {
  const std::string file = m_path + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  {
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << content;
  }
  ::chmod(file.c_str(), static_cast<mode_t>(mode));
  return file;
}

} // namespace corvane::testing
