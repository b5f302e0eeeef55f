#include "core/signals.h"

#include <cerrno>
#include <csignal>

namespace corvane {
namespace {

std::expected<void, Error> set_action(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal, &action, nullptr) != 0) {
    return std::unexpected(Error{os_error_text(errno)});
  }
  return {};
}

} // namespace

std::expected<void, Error> set_run_signals() {
  // An ignored SIGCHLD, which survives exec, makes the kernel reap the
  // commands itself: the wait for one then fails with ECHILD, and every
  // command that succeeded would be reported as failed.
  CORVANE_TRY(set_action(SIGCHLD, SIG_DFL));
  // A reader that went away turns into a failed write (status 101), not a
  // signal.
  CORVANE_TRY(set_action(SIGPIPE, SIG_IGN));
  // So is an output past the file size limit (ulimit -f): EFBIG, not a
  // signal that kills the run between two steps.
  CORVANE_TRY(set_action(SIGXFSZ, SIG_IGN));
  // A blocked mask survives exec too; blocked, the SIGTERM of `systemctl
  // stop` would not end the run and its commands until the final SIGKILL.
  // Other dispositions stay as inherited: an ignored SIGHUP (nohup) or
  // SIGINT (a background job) is the caller's choice.
  sigset_t none;
  sigemptyset(&none);
  if (const int rc = ::pthread_sigmask(SIG_SETMASK, &none, nullptr); rc != 0) {
    return std::unexpected(Error{os_error_text(rc)});
  }
  return {};
}

} // namespace corvane
