/*
 * Runs programs for tests and gathers what they leave. run_child spawns a program and run_forked
 * forks a function; both set up three pipes, close the child's ends in the parent and pass the
 * rest to collect, a poll loop that feeds input, gathers output, applies the kill rules and reaps
 * the child. BackgroundProcess leaves the waiting to its caller and remembers the status once the
 * child is reaped. ScratchDir holds the files of a test.
 */
#include "support/child_process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/unique_fd.h"

extern char** environ;

namespace corvane::support {
namespace {

const char* const k_proxy_variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Later steps win: the inherited variables, then the removal of the proxy variables, then
// options.env. An inherited HTTP_PROXY is dropped, but one given in options.env stays.
// std::nullopt marks a removed name until the list is built.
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

// The longest sleep while collect has a condition to ask again that no descriptor would signal.
constexpr std::chrono::milliseconds k_kill_check_interval{5};

// For the posix_spawn functions, which return the error number instead of setting errno.
void check(int rc, const char* what) {
  if (rc != 0) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
  }
}

} // namespace

namespace {

// One pipe; both ends close on exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;

  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// The pipes of a child's standard streams; the parent's ends stay here.
struct ChildPipes {
  Pipe in;
  Pipe out;
  Pipe err;

  // Once the child has its ends.
  void close_child_ends() {
    // While the parent held a write end, the output pipes would not reach end of file and collect
    // would run into its deadline.
    in.read.reset();
    out.write.reset();
    err.write.reset();
  }
};

// Whether the child no longer runs and its standard output, read at `fd`,
// is full (or the child has ended): a writer to that pipe has met it full.
bool waits_with_full_pipe(pid_t pid, int fd) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string line(std::istreambuf_iterator<char>(stat), {});
  // The state letter follows the program's name, which is in parentheses and may contain some
  // itself, so the last one counts: "42 (a) b) S 1" gives S.
  const auto state_at = line.rfind(") ");
  // A stat file that cannot be read counts as an ended child, so that the reader is not held back
  // for good.
  const char state = state_at == std::string::npos || state_at + 2 >= line.size() ? 'X' : line[state_at + 2];
  if (state == 'Z' || state == 'X') {
    return true;
  }
  int queued = 0;
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  // A write of up to PIPE_BUF bytes is not split, so a writer can be turned away while some room
  // is left: with a capacity of 65536 and a PIPE_BUF of 4096, more than 61440 queued bytes count
  // as full.
  return state == 'S' && ::ioctl(fd, FIONREAD, &queued) == 0 && capacity > 0 && queued > capacity - PIPE_BUF;
}

// Feeds the child its input, collects its output, ends it by the options'
// rules and waits for it.
ChildResult collect(pid_t pid, ChildPipes& pipes, const ChildOptions& options) {
  UniqueFd& out_fd = pipes.out.read;
  UniqueFd& err_fd = pipes.err.read;
  UniqueFd& in_fd = pipes.in.write;
  if (options.close_stdout) {
    out_fd.reset();
  }
  bool holding_output = options.slow_nonblocking_reader;

  ChildResult result;
  std::size_t written = 0;
  if (options.input.empty()) {
    in_fd.reset();
  } else {
    ::fcntl(in_fd.get(), F_SETFL, O_NONBLOCK);
  }
  // A negative pid addresses the process group, whose id is the child's pid because run_child
  // makes the child its leader.
  const auto kill_child = [&] { ::kill(options.own_process_group ? -pid : pid, SIGKILL); };
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // The loop runs until the outputs reach end of file, so a descendant that inherited them keeps
  // it going too. Input still unwritten does not.
  int open_outputs = (out_fd ? 1 : 0) + 1;
  while (open_outputs > 0) {
    // Once this turns false it stays false, and the output is read as it comes.
    holding_output = holding_output && !waits_with_full_pipe(pid, out_fd.get());
    // A held pipe is not polled: its state is asked again every few
    // milliseconds.
    pollfd fds[3] = {
        {holding_output ? -1 : out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}, {in_fd.get(), POLLOUT, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill_child();
      break;
    }
    if (options.kill_when && options.kill_when()) {
      kill_child();
      break;
    }
    const auto wait = options.kill_when || holding_output ? std::min(left, k_kill_check_interval) : left;
    const int ready = ::poll(fds, 3, static_cast<int>(wait.count()));
    // After an interrupted poll no events are set, so the rest of the round does nothing and the
    // loop asks again.
    if (ready < 0 && errno != EINTR) {
      kill_child();
      throw std::runtime_error("poll failed");
    }
    bool output_grew = false;
    std::string* sinks[2] = {&result.out, &result.err};
    UniqueFd* fd_slots[2] = {&out_fd, &err_fd};
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read as well: the read gives what is left, and in the end 0, which closes the
      // descriptor.
      if (*fd_slots[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[65536];
        const ssize_t n = ::read(fd_slots[i]->get(), buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
          output_grew |= i == 0;
        } else if (n == 0 || errno != EINTR) {
          fd_slots[i]->reset();
          --open_outputs;
        }
      }
    }
    // The condition sees all output so far, not just the new piece, so a text split between two
    // reads is still found.
    if (output_grew && options.kill_on_output && options.kill_on_output(result.out)) {
      kill_child();
      break;
    }
    if (in_fd && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The write end does not block, so a large input goes in as the pipe takes it while the
      // outputs are still being read. A blocking write could wait for a child that itself waits
      // for its output to be read.
      const ssize_t n = ::write(in_fd.get(), options.input.data() + written, options.input.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      }
      if (n < 0 || written == options.input.size()) {
        in_fd.reset();
      }
    }
  }
  // Closed before the wait: a child that has closed its outputs but still reads its input gets end
  // of file, instead of both sides waiting for each other.
  out_fd.reset();
  err_fd.reset();
  in_fd.reset();

  int wait_status = 0;
  rusage usage{};
  // wait4 gives the resource usage of this one child along with its status.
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
  if (options.slow_nonblocking_reader) {
    ::fcntl(pipes.out.write.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(pipes.err.write.get(), F_SETFL, O_NONBLOCK);
  }
  posix_spawn_file_actions_adddup2(&actions, pipes.in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.err.write.get(), STDERR_FILENO);
  // File actions run in the order they were added, so these closes have to follow the dup2
  // actions, which would otherwise open the descriptors again.
  for (const int fd : options.closed_descriptors) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) {
    // The pointers lead into argv_text, which must not change or go away before the spawn; the
    // same holds for env_text below.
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
    // Group 0 stands for a new group with the child's own pid as its id.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = 0;
  const int spawn_rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  pipes.close_child_ends();
  // Checked only after the clean-up, so that a failed spawn leaves no attributes or file actions
  // behind.
  check(spawn_rc, "posix_spawnp");
  return collect(pid, pipes, options);
}

ChildResult run_forked(const std::function<int()>& body, const ChildOptions& options) {
  if (!options.env.empty() || !options.working_directory.empty() || options.own_process_group ||
      !options.closed_descriptors.empty() || options.slow_nonblocking_reader) {
    throw std::invalid_argument("run_forked: the child shares the test's environment, directory and group");
  }
  ChildPipes pipes;
  // Text still buffered at the fork would be copied into the child, and its own flush would write
  // it again, into the captured output.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::dup2(pipes.in.read.get(), STDIN_FILENO);
    ::dup2(pipes.out.write.get(), STDOUT_FILENO);
    ::dup2(pipes.err.write.get(), STDERR_FILENO);
    int status = 0;
    try {
      status = body();
    } catch (...) {
      status = 99;
    }
    // _exit does not flush stdio, so what the body printed has to be written out here.
    std::fflush(nullptr);
    // No destructors, no exit handlers: they belong to the test process.
    ::_exit(status);
  }
  pipes.close_child_ends();
  return collect(pid, pipes, options);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv_text, const std::string& output) {
  std::vector<std::string> arguments = argv_text;
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  // Opened before the fork: between fork and exec only async-signal-safe calls.
  const UniqueFd input{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  UniqueFd output_fd;
  std::optional<Pipe> pipe;
  if (output.empty()) {
    pipe.emplace();
    // The read end stays with the object, while the parent's write end closes with the
    // constructor, so a reader meets end of file once the program has ended.
    output_fd = std::move(pipe->write);
    m_output = std::move(pipe->read);
  } else {
    output_fd.reset(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  }
  if (!input || !output_fd) {
    throw std::runtime_error("cannot open the standard streams of " + argv_text.at(0));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid shows that.
    if (::getppid() != parent) {
      ::_exit(127);
    }
    ::dup2(input.get(), STDIN_FILENO);
    ::dup2(output_fd.get(), STDOUT_FILENO);
    if (!pipe) {
      ::dup2(output_fd.get(), STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // A program that cannot be executed does not throw here: it shows as status 127 from
  // wait_for_end.
  m_pid = pid;
}

BackgroundProcess::~BackgroundProcess() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    wait_for_end(std::chrono::minutes(1));
  }
}

std::optional<int> BackgroundProcess::wait_for_end(std::chrono::milliseconds limit) {
  // Once reaped, the pid may belong to another process, so the remembered status is given instead.
  if (m_pid <= 0) {
    return m_status;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int wait_status = 0;
    const pid_t ended = ::waitpid(m_pid, &wait_status, WNOHANG);
    if (ended == m_pid || (ended < 0 && errno != EINTR)) {
      m_pid = -1;
      // An exit code of 3 gives 3; an end by SIGKILL, signal 9, gives 137.
      m_status = WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
      return m_status;
    }
    // Checked after waitpid, so a limit of zero still asks once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> BackgroundProcess::stop(int signal, std::chrono::milliseconds limit) {
  // After the program is reaped m_pid is -1, and kill would take that as every process it may
  // signal.
  if (m_pid > 0) {
    ::kill(m_pid, signal);
  }
  return wait_for_end(limit);
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_path = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

// The name may contain directories, which are created, and an existing file is replaced. The mode
// is set after writing, so the umask does not narrow it and a read-only file still gets its
// content.
std::string ScratchDir::write(const std::string& name, const std::string& content, int mode) const {
  const std::string file = m_path + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  {
    // The inner scope closes the stream, so the content is written out before the path is
    // returned.
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << content;
  }
  ::chmod(file.c_str(), static_cast<mode_t>(mode));
  return file;
}

} // namespace corvane::support
