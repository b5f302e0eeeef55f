#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/unique_fd.h"

namespace corvane::support {

struct ChildResult {
  std::string out;
  std::string err;
  // The exit code, or -1 when the child died by a signal.
  int status = -1;
  int signal = 0;
  bool timed_out = false;
  // The child's peak resident set size in KiB, as the kernel counted it:
  // never below the memory of the test process when it started the child
  // (the kernel counts the address space the child started from), so only
  // a value above that, or one compared with a like child's, says something.
  long peak_rss_kb = 0;
};

struct ChildOptions {
  // Variables set (or, with std::nullopt, removed) on top of the test's own
  // environment. Proxy variables are always removed unless set here.
  std::map<std::string, std::optional<std::string>> env{};
  std::string working_directory{};
  // Written to the child's standard input, which is then closed.
  std::string input{};
  // Close the read end of standard output right away, so the child's first
  // write to it fails.
  bool close_stdout = false;
  // Standard output and error non-blocking, as a parent may leave them, and
  // standard output read by a reader slower than the child: not before the
  // pipe is full and the child waits, or the child has ended.
  bool slow_nonblocking_reader = false;
  // Standard descriptors (0, 1, 2) that the child starts without, as after
  // the shell's `<&-`, `>&-` or `2>&-`.
  std::vector<int> closed_descriptors{};
  std::chrono::milliseconds timeout{60000};
  // Asked every few milliseconds while the child runs; once it holds, the
  // child is killed with SIGKILL (and reported with that signal).
  std::function<bool()> kill_when{};
  // Asked with standard output so far whenever more of it arrives; once it
  // holds, the child is killed as with kill_when.
  std::function<bool(std::string_view out)> kill_on_output{};
  // Starts the child in a process group of its own and kills the whole group,
  // as systemd stops every process of a unit: what the child started dies
  // with it.
  bool own_process_group = false;
};

// Runs a program (a path, or a name looked up in PATH; it is also argv[0])
// with arguments and collects its standard output, standard error and exit
// status separately.
ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      const ChildOptions& options = {});

// Runs `body` in a child forked from the test process, for code of the
// program run with settings of the test's own (short bounds), as a process
// of its own whose output and peak memory can be told apart. `body` gives
// the exit status. The child starts with the memory of the test process:
// compare its peak with that of a child that does less. Fork while no other
// thread of the test holds a lock the child needs (servers between
// connections are fine). Options env, working_directory,
// own_process_group, closed_descriptors and slow_nonblocking_reader are not
// supported.
ChildResult run_forked(const std::function<int()>& body, const ChildOptions& options = {});

// A program run in the background for a test, such as a server the client
// talks to: standard input from /dev/null, standard output and error into
// the file `output`; or, when `output` is empty, standard output into a pipe
// that `output()` reads and standard error to the test's. It is killed when the object goes away, and with the thread
// that started it if the test dies first.
class BackgroundProcess {
public:
  // `argv[0]` is the program's path.
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& output);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int output() const { return m_output.get(); }
  pid_t pid() const { return m_pid; }
  // Waits up to `limit` for the program to end; gives its exit status, or
  // 128 plus the signal number that ended it, or nothing while it runs.
  std::optional<int> wait_for_end(std::chrono::milliseconds limit);
  // Sends `signal`, then waits as wait_for_end.
  std::optional<int> stop(int signal, std::chrono::milliseconds limit);

private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
  UniqueFd m_output;
};

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes away.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return m_path; }
  // Writes a file below the directory and returns its path.
  std::string write(const std::string& name, const std::string& content, int mode = 0644) const;

private:
  std::string m_path;
};

} // namespace corvane::support
