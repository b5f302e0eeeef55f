#include "enforce/command_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/escape.h"
#include "core/output.h"

extern char** environ;

namespace corvane::enforce {
namespace {

std::unexpected<Error> os_error(int error_number) { return std::unexpected(Error{os_error_text(error_number)}); }

// The one owner of the spawn attributes and file actions. The child starts
// with an empty signal mask and the default actions for SIGPIPE and SIGXFSZ,
// which this process ignores (an ignored signal would stay ignored across
// exec), and keeps standard input, output and error but no other descriptor,
// so nothing that lacks close-on-exec (a library's, or one this process
// inherited) reaches it.
class SpawnSettings {
public:
  SpawnSettings() {
    m_status = posix_spawnattr_init(&m_attributes);
    if (m_status == 0) {
      m_status = posix_spawn_file_actions_init(&m_actions);
      if (m_status != 0) {
        posix_spawnattr_destroy(&m_attributes);
      }
    }
  }
  ~SpawnSettings() {
    if (m_status == 0) {
      posix_spawn_file_actions_destroy(&m_actions);
      posix_spawnattr_destroy(&m_attributes);
    }
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // 0, or the error number of the first step that failed.
  int prepare() {
    if (m_status != 0) {
      return m_status;
    }
    sigset_t defaults;
    sigset_t mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&mask);
    if (const int rc = posix_spawnattr_setsigdefault(&m_attributes, &defaults); rc != 0) {
      return rc;
    }
    if (const int rc = posix_spawnattr_setsigmask(&m_attributes, &mask); rc != 0) {
      return rc;
    }
    if (const int rc = posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        rc != 0) {
      return rc;
    }
    return posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
  }
  const posix_spawnattr_t* attributes() const { return &m_attributes; }
  const posix_spawn_file_actions_t* actions() const { return &m_actions; }

private:
  posix_spawnattr_t m_attributes;
  posix_spawn_file_actions_t m_actions;
  int m_status = 0;
};

// Starts `program` (looked up in PATH when it has no "/") with the arguments
// as they are, inheriting environment, working directory and standard streams.
std::expected<pid_t, Error> start(const std::string& program, const std::vector<std::string>& arguments) {
  SpawnSettings settings;
  if (const int rc = settings.prepare(); rc != 0) {
    return os_error(rc);
  }
  // exec takes non-const pointers but does not write through them.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (const int rc =
          posix_spawnp(&pid, program.c_str(), settings.actions(), settings.attributes(), argv.data(), environ);
      rc != 0) {
    return os_error(rc);
  }
  return pid;
}

// Waits for the child to end. Only a normal exit with code 0 is success; the
// code or the signal is not reported.
std::expected<void, Error> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return os_error(errno);
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(Error{"Return status is not successful!"});
  }
  return {};
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

} // namespace

std::expected<std::vector<std::string>, Error> expand_arguments(const config::CommandTemplate& command,
                                                                const TemplateValues& values) {
  std::vector<std::string> arguments;
  arguments.reserve(command.args.size());
  for (const auto& argument : command.args) {
    auto expanded = expand_template(argument, values);
    if (!expanded) {
      // The error quotes the configuration's text: shown as any such text.
      return std::unexpected(Error{"Fmt error " + shown(expanded.error().text())});
    }
    arguments.push_back(std::move(*expanded));
  }
  return arguments;
}

Call call_of(std::string program, std::vector<std::string> arguments) {
  Call call{std::move(program), std::move(arguments), {}};
  call.announcement = announcement(call.program, call.arguments);
  return call;
}

std::string announcement(std::string_view program, std::span<const std::string> arguments) {
  // Each part shown as text from outside, escaped and cut at its bound,
  // because the arguments carry the server's values: the journal of what
  // ran cannot be forged.
  std::string line = "Running command ";
  append_shown(line, program);
  line += ' ';
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) {
      line += ' ';
    }
    append_shown(line, arguments[i]);
  }
  return line;
}

SharedCall::SharedCall(Call first, std::size_t slot)
    : m_call(std::move(first)),
      m_slot(slot),
      // The line up to the end of the first address: each part is shown on
      // its own, so the prefix's line is the line's prefix.
      m_announced_end(announcement(m_call.program, std::span(m_call.arguments).first(slot + 1)).size()) {}

bool SharedCall::add(const std::vector<std::string>& arguments) {
  const auto& mine = m_call.arguments;
  if (arguments.size() != mine.size() - m_addresses + 1) {
    return false;
  }
  // The arguments before the address are at the same place in both; those
  // after it stand behind the addresses gathered so far.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i != m_slot && arguments[i] != mine[i < m_slot ? i : i + m_addresses - 1]) {
      return false;
    }
  }
  std::string added = " ";
  append_shown(added, arguments[m_slot]);
  if (m_call.announcement.size() + added.size() + 1 >= k_max_announcement_bytes) {
    return false;
  }
  m_call.announcement.insert(m_announced_end, added);
  m_announced_end += added.size();
  m_call.arguments.insert(m_call.arguments.begin() + static_cast<std::ptrdiff_t>(m_slot + m_addresses),
                          arguments[m_slot]);
  ++m_addresses;
  return true;
}

Call SharedCall::alone(std::size_t index) const {
  if (m_addresses == 1) {
    return m_call;
  }
  const auto& mine = m_call.arguments;
  const auto first = mine.begin() + static_cast<std::ptrdiff_t>(m_slot);
  std::vector<std::string> arguments(mine.begin(), first);
  arguments.push_back(first[static_cast<std::ptrdiff_t>(index)]);
  arguments.insert(arguments.end(), first + static_cast<std::ptrdiff_t>(m_addresses), mine.end());
  return call_of(m_call.program, std::move(arguments));
}

std::expected<void, Error> ProcessRunner::run(const Call& call) {
  // Written straight to the descriptor the child shares, so the line is out
  // before the child can print anything.
  write_line(Stream::Out, Level::Info, call.announcement);

  if (has_nul(call.program) || std::ranges::any_of(call.arguments, has_nul)) {
    return std::unexpected(Error{"nul byte found in provided data"});
  }
  CORVANE_TRY_ASSIGN(const auto pid, start(call.program, call.arguments));
  return wait_for(pid);
}

} // namespace corvane::enforce
