#include "support/child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

namespace {

// The pipes of a child's standard streams; the parent's ends stay here.
struct ChildPipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int in[2] = {-1, -1};

  ChildPipes() {
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
  }
  // Once the child has its ends.
  void close_child_ends() {
    for (int* fd : {&in[0], &out[1], &err[1]}) {
      ::close(*fd);
      *fd = -1;
    }
  }
};

// Feeds the child its input, collects its output, ends it by the options'
// rules and waits for it.
ChildResult collect(pid_t pid, ChildPipes& pipes, const ChildOptions& options) {
  int* out_fd = &pipes.out[0];
  int* err_fd = &pipes.err[0];
  if (options.close_stdout) {
    ::close(*out_fd);
    *out_fd = -1;
  }

  ChildResult result;
  std::size_t written = 0;
  int in_fd = pipes.in[1];
  if (options.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  const auto kill_child = [&] { ::kill(options.own_process_group ? -pid : pid, SIGKILL); };
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int open_outputs = (*out_fd >= 0 ? 1 : 0) + 1;
  while (open_outputs > 0) {
    pollfd fds[3] = {{*out_fd, POLLIN, 0}, {*err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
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
    int* fd_slots[2] = {out_fd, err_fd};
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
  for (int fd : {*out_fd, *err_fd, in_fd}) {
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

} // namespace

ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      const ChildOptions& options) {
  ChildPipes pipes;
  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "file actions");
  posix_spawn_file_actions_adddup2(&actions, pipes.in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.err[1], STDERR_FILENO);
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
  pipes.close_child_ends();
  check(spawn_rc, "posix_spawnp");
  return collect(pid, pipes, options);
}

ChildResult run_forked(const std::function<int()>& body, const ChildOptions& options) {
  if (!options.env.empty() || !options.working_directory.empty() || options.own_process_group) {
    throw std::invalid_argument("run_forked: the child shares the test's environment, directory and group");
  }
  ChildPipes pipes;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::dup2(pipes.in[0], STDIN_FILENO);
    ::dup2(pipes.out[1], STDOUT_FILENO);
    ::dup2(pipes.err[1], STDERR_FILENO);
    int status = 0;
    try {
      status = body();
    } catch (...) {
      status = 99;
    }
    std::fflush(nullptr);
    // No destructors, no exit handlers: they belong to the test process.
    ::_exit(status);
  }
  pipes.close_child_ends();
  return collect(pid, pipes, options);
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
