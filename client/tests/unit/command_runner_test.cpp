/*
 * Runs real child processes through ProcessRunner and compares up to three things: the outcome,
 * what reached standard output and the arguments a recorder script received. run() points this
 * process's standard output at a file or pipe, lets run_command() expand the template and start
 * the program, then puts the output back and reads what was written. The tests change state of the
 * whole process (standard output, signal dispositions, PATH), so two of them must not run at once
 * in one process; scoped objects undo most of these changes.
 */
#include "enforce/command_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/file.h"
#include "core/unique_fd.h"
#include "support/child_process.h"
#include "support/scoped_env.h"

namespace corvane::enforce {
namespace {

using corvane::support::ScratchDir;

// Has no "id" on purpose of the template fault test, which needs a key that does not resolve.
const TemplateValues k_action{{"ip", "192.0.2.7"}, {"jail", "sshd"}};

// A pipe is read after the program has ended, so what a test writes to it must fit into the pipe's
// buffer, or the writer would block. A file has no such bound.
enum class Sink { File, Pipe };

// Points this process's standard output (and so the child's) at a file or a
// pipe until finish() puts the original back and returns what was written.
class CapturedStdout {
public:
  CapturedStdout(Sink sink, const ScratchDir& dir) {
    // Text buffered before the switch belongs to the original output; without the flush it could
    // end up in the capture.
    std::fflush(stdout);
    // Close-on-exec keeps this copy out of the child. The child gets the redirected output through
    // descriptor 1, where dup2() leaves close-on-exec off.
    m_saved = UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
    // Closed when the constructor ends. For a pipe, descriptor 1 is then the one write end left in
    // this process, so that replacing it lets the reader reach the end.
    UniqueFd target;
    if (sink == Sink::File) {
      m_read = UniqueFd(::open((dir.path() + "/stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      // A duplicate shares its file offset with m_read, which therefore stands behind the written
      // text until finish() seeks back to the start.
      target = UniqueFd(::fcntl(m_read.get(), F_DUPFD_CLOEXEC, 0));
    } else {
      int ends[2] = {-1, -1};
      if (::pipe2(ends, O_CLOEXEC) == 0) {
        m_read = UniqueFd(ends[0]);
        target = UniqueFd(ends[1]);
      }
    }
    // dup2() comes last, after the other descriptors are known to be valid. If anything fails,
    // descriptor 1 is still the original, which matters because the destructor does not run for an
    // object whose constructor throws.
    if (!m_saved || !m_read || !target || ::dup2(target.get(), STDOUT_FILENO) < 0) {
      throw std::runtime_error("cannot redirect standard output");
    }
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  // Covers the case that an exception leaves the scope before finish(); after finish() it does
  // nothing.
  ~CapturedStdout() { restore(); }

  // Restoring comes first, since it closes this process's write end; with that end open, reading a
  // pipe would block for good. Nothing is flushed here, so an announcement has to be written out
  // before the runner returns to be part of the result. The seek fails on a pipe, which does no
  // harm.
  std::string finish() {
    restore();
    // A file is read from its start; a pipe to its end, now that no writer
    // is left.
    ::lseek(m_read.get(), 0, SEEK_SET);
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(m_read.get(), buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // The end of the data or an error other than an interrupted read; after an error, the text
        // read so far is returned.
        return text;
      }
    }
  }

private:
  void restore() {
    if (m_saved) {
      ::dup2(m_saved.get(), STDOUT_FILENO);
      // An empty m_saved marks the output as restored, so a second call changes nothing.
      m_saved.reset();
    }
  }

  UniqueFd m_saved;
  UniqueFd m_read;
};

struct RunResult {
  std::expected<void, Error> outcome;
  std::string out;
};

std::expected<void, Error> run_command(const config::CommandTemplate& command, const TemplateValues& values) {
  // The whole argument list is expanded before the runner is called, so a template fault ends here
  // with nothing announced or started.
  CORVANE_TRY_ASSIGN(auto arguments, expand_arguments(command, values));
  return ProcessRunner{}.run(call_of(command.program, std::move(arguments)));
}

RunResult run(const ScratchDir& dir, const config::CommandTemplate& command, const TemplateValues& values = k_action,
              Sink sink = Sink::File) {
  // Spans just the command, so that googletest's own messages do not get into the captured text.
  CapturedStdout capture(sink, dir);
  auto outcome = run_command(command, values);
  return {std::move(outcome), capture.finish()};
}

std::string error_text(const RunResult& result) { return result.outcome ? "success" : result.outcome.error().message; }

// A script that writes its arguments, each followed by a NUL byte, to the
// file "args" in the scratch directory, then prints one line of its own.
std::string write_recorder(const ScratchDir& dir, const std::string& name = "recorder") {
  // NUL is the one byte an argument cannot contain, so arguments with line breaks, and empty ones,
  // can be told apart afterwards. The directory's path stands inside single quotes in the script
  // and must not contain one itself.
  return dir.write(name,
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                       dir.path() +
                       "/args'\n"
                       "echo child output\n",
                   0755);
}

// The arguments the recorder received, or nothing if it never ran.
std::optional<std::vector<std::string>> recorded(const ScratchDir& dir) {
  // A recorder that ran without arguments leaves an empty file, which gives an empty list and not
  // nullopt.
  const auto text = read_file(dir.path() + "/args");
  if (!text) {
    return std::nullopt;
  }
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // Two NUL bytes in a row yield an empty argument: "a\0\0b\0" gives "a", "" and "b".
  for (std::size_t end; (end = text->find('\0', start)) != std::string::npos; start = end + 1) {
    arguments.push_back(text->substr(start, end - start));
  }
  return arguments;
}

// Sets a signal's disposition for the scope of one test.
class SignalDisposition {
public:
  // std::signal() returns the handler it replaces, which the destructor sets again.
  SignalDisposition(int signal, sighandler_t handler) : m_signal(signal), m_previous(std::signal(signal, handler)) {}
  ~SignalDisposition() { std::signal(m_signal, m_previous); }
  SignalDisposition(const SignalDisposition&) = delete;
  SignalDisposition& operator=(const SignalDisposition&) = delete;

private:
  int m_signal;
  sighandler_t m_previous;
};

TEST(CommandRunner, PassesEachExpandedArgumentUnchangedAndAnnouncesItFirst) {
  for (const Sink sink : {Sink::File, Sink::Pipe}) {
    ScratchDir dir;
    const std::string recorder = write_recorder(dir);
    // The address has 9 characters, so {ip:>10} puts one space before it. Doubled braces stand for
    // single ones.
    const auto result = run(dir, {recorder, {"--ip={ip}", "", "{jail}", "{{", "}}", "a:{ip:>10}"}},
                            {{"ip", "192.0.2.7"}, {"jail", "ssh jail"}}, sink);
    EXPECT_EQ(error_text(result), "success");
    // The announcement joins the parts with single spaces and no quotes, so the empty argument
    // shows as two spaces; the recorded list is what proves the boundaries. The child's line must
    // come second, so the announcement has to be written out before the start.
    EXPECT_EQ(result.out, "Running command " + recorder +
                              " --ip=192.0.2.7  ssh jail { } a: 192.0.2.7\n"
                              "child output\n");
    EXPECT_EQ(recorded(dir), (std::vector<std::string>{"--ip=192.0.2.7", "", "ssh jail", "{", "}", "a: 192.0.2.7"}));
  }
}

// The announcement is one line that no value can break or turn into terminal
// control; the program still gets every byte.
TEST(CommandRunner, AnnouncementEscapesControlsButPassesThemOn) {
  ScratchDir dir;
  const std::string recorder = write_recorder(dir);
  // Tab, quotes, backslash and the two-byte letter stay as they are in the announcement; the line
  // break, carriage return, escape, delete and the C1 control are escaped.
  const std::string jail = "a\nRunning command fake\r\x1b[2J\x7f\xc2\x9b\tb \"q\" \\ \xc3\xa9";
  const auto result = run(dir, {recorder, {"{jail}", "x\x01"}}, {{"ip", "192.0.2.7"}, {"jail", jail}});
  EXPECT_EQ(error_text(result), "success");
  EXPECT_EQ(result.out, "Running command " + recorder +
                            " a\\nRunning command fake\\r\\u{1b}[2J\\u{7f}\\u{9b}\tb \"q\" \\ \xc3\xa9 x\\u{1}\n"
                            "child output\n");
  EXPECT_EQ(recorded(dir), (std::vector<std::string>{jail, "x\x01"}));
}

// Each part of the announcement is shown up to the bound of a shown value,
// however wide a template pads it; the program gets the whole of it.
TEST(CommandRunner, AnnouncementCutsEachLongArgumentAtItsBound) {
  ScratchDir dir;
  const std::string recorder = write_recorder(dir);
  const auto result = run(dir, {recorder, {"{jail:x>5000}", "{ip}"}}, {{"ip", "192.0.2.7"}, {"jail", "sshd"}});
  EXPECT_EQ(error_text(result), "success");
  // The mark counts towards the bound: it has 15 characters, so 1009 fill characters and the mark
  // make up 1024. The sshd at the end falls to the cut.
  const std::string mark = "...(5000 bytes)";
  EXPECT_EQ(result.out, "Running command " + recorder + " " + std::string(1024 - mark.size(), 'x') + mark +
                            " 192.0.2.7\nchild output\n");
  EXPECT_EQ(recorded(dir), (std::vector<std::string>{std::string(4996, 'x') + "sshd", "192.0.2.7"}));
}

TEST(CommandRunner, SucceedsOnlyWhenTheProgramStartsAndExitsWithZero) {
  ScratchDir dir;
  // An executable file without an interpreter line must give the system's error and not be handed
  // to a shell, as execvp() would do.
  const std::string plain_text = dir.write("plain", "echo no interpreter line\n", 0755);
  const std::string not_executable = dir.write("not-executable", "#!/bin/sh\n", 0644);
  const std::string missing = dir.path() + "/missing";
  struct Case {
    config::CommandTemplate command;
    std::string announced_arguments;
    std::string outcome;
  };
  const Case cases[] = {
      {{"true", {}}, "", "success"},
      {{"false", {"{ip}"}}, "192.0.2.7", "Return status is not successful!"},
      {{"sh", {"-c", "exit 3"}}, "-c exit 3", "Return status is not successful!"},
      {{"sh", {"-c", "kill -KILL $$"}}, "-c kill -KILL $$", "Return status is not successful!"},
      {{"corvane-no-such-program", {"{ip}"}}, "192.0.2.7", "No such file or directory (os error 2)"},
      {{missing, {}}, "", "No such file or directory (os error 2)"},
      {{not_executable, {}}, "", "Permission denied (os error 13)"},
      {{dir.path(), {}}, "", "Permission denied (os error 13)"},
      {{plain_text, {}}, "", "Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    const auto result = run(dir, c.command);
    EXPECT_EQ(error_text(result), c.outcome) << c.command.program;
    // The announcement appears even if the program cannot be started. Without arguments, the space
    // after the program's name remains.
    EXPECT_EQ(result.out, "Running command " + c.command.program + " " + c.announced_arguments + "\n")
        << c.command.program;
  }
}

TEST(CommandRunner, TemplateFaultInAnyArgumentPrintsAndStartsNothing) {
  ScratchDir dir;
  const std::string recorder = write_recorder(dir);
  // A fault in the last argument counts as much as one in the first, even though the arguments
  // before it expand well.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"{ip}", "{jail}", "{id}"}, "Fmt error KeyError(Invalid key: id)"},
      {{"{ip}", "{"}, "Fmt error Invalid(Expected '}' before end of string)"},
      {{"}", "{ip}"}, "Fmt error Invalid(Single '}' encountered in format string)"},
      // The error quotes the configuration's text: shown as such text.
      {{"{h\nost\x1b\u202e}"}, "Fmt error KeyError(Invalid key: h\\nost\\u{1b}\\u{202e})"},
  };
  for (const auto& [args, outcome] : cases) {
    const auto result = run(dir, {recorder, args});
    EXPECT_EQ(error_text(result), outcome);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(recorded(dir), std::nullopt);
  }
}

TEST(CommandRunner, NulByteIsRefusedAfterTheAnnouncement) {
  ScratchDir dir;
  const std::string recorder = write_recorder(dir);
  using namespace std::string_literals;

  // The s suffix keeps the bytes after the NUL; a plain literal would end there.
  const auto in_value = run(dir, {recorder, {"{jail}"}}, {{"jail", "a\0b"s}});
  EXPECT_EQ(error_text(in_value), "nul byte found in provided data");
  EXPECT_EQ(in_value.out, "Running command " + recorder + " a\\u{0}b\n");

  // Cut at the NUL, this name would be the recorder's own path, and the recorder would run. The
  // last check of the test rules that out.
  const auto in_program = run(dir, {recorder + "\0x"s, {}});
  EXPECT_EQ(error_text(in_program), "nul byte found in provided data");
  EXPECT_EQ(in_program.out, "Running command " + recorder + "\\u{0}x \n");

  EXPECT_EQ(recorded(dir), std::nullopt);
}

TEST(CommandRunner, FindsABareProgramNameInPath) {
  ScratchDir dir;
  write_recorder(dir, "bin/corvane-recorder");
  // The lambda limits the changed PATH to the run. The script names its interpreter by a full path
  // and needs no other program, given a shell with echo and printf built in.
  const auto result = [&] {
    const support::ScopedEnv path(std::map<std::string, std::optional<std::string>>{{"PATH", dir.path() + "/bin"}});
    return run(dir, {"corvane-recorder", {"{ip}"}});
  }();

  EXPECT_EQ(error_text(result), "success");
  EXPECT_EQ(recorded(dir), (std::vector<std::string>{"192.0.2.7"}));
}

// The child gets the default SIGPIPE action and an empty signal mask, and no
// descriptor beyond the standard three, whatever this process has set.
TEST(CommandRunner, ChildStartsWithCleanSignalsAndNoExtraDescriptors) {
  ScratchDir dir;
  // F_DUPFD leaves close-on-exec off, as a careless library would.
  const UniqueFd null{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  // A number from 100 up stays clear of the low descriptors that ls opens for itself.
  const UniqueFd leaked{::fcntl(null.get(), F_DUPFD, 100)};
  ASSERT_TRUE(leaked);
  SignalDisposition ignore_pipe(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);

  // /proc/self is resolved by the child, so grep and ls report on their own process and not on
  // this one.
  const auto status = run(dir, {"grep", {"^Sig\\(Blk\\|Ign\\):", "/proc/self/status"}});
  const auto descriptors = run(dir, {"ls", {"/proc/self/fd"}});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  // The checks wait until the mask is back, because a failed ASSERT leaves the test at once and
  // would keep SIGUSR1 blocked for the tests after it.
  ASSERT_EQ(error_text(status), "success");
  const auto mask_of = [&](const std::string& name) {
    const auto at = status.out.find(name + ":\t");
    // A missing line gives all bits set, so that the checks below fail instead of passing on no
    // data.
    return at == std::string::npos ? ~0ull : std::stoull(status.out.substr(at + name.size() + 2), nullptr, 16);
  };
  EXPECT_EQ(mask_of("SigBlk"), 0u) << status.out;
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so the bit is 0x1000. Other ignored
  // signals are left out of the check, since the child may inherit them from whatever started the
  // tests.
  EXPECT_EQ(mask_of("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << status.out;

  ASSERT_EQ(error_text(descriptors), "success");
  // ls prints one name per line when its output is not a terminal. Descriptor 0 sorts first, so
  // the leaked number would have a line break before it.
  EXPECT_EQ(descriptors.out.find("\n" + std::to_string(leaked.get()) + "\n"), std::string::npos) << descriptors.out;
}

TEST(CommandRunner, FailedWaitGivesTheSystemError) {
  ScratchDir dir;
  // With SIGCHLD ignored the system reaps the child itself, so waiting for
  // it fails.
  SignalDisposition auto_reap(SIGCHLD, SIG_IGN);
  const auto result = run(dir, {"true", {}});
  // The program itself ends well, but its status cannot be obtained, so the run counts as failed.
  EXPECT_EQ(error_text(result), "No child processes (os error 10)");
  EXPECT_EQ(result.out, "Running command true \n");
}

} // namespace
} // namespace corvane::enforce
