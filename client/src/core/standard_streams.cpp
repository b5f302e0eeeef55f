#include "core/standard_streams.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace corvane {

std::expected<void, Error> fill_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // open takes the lowest free number, which is this one: those below are
    // open by now. Not close-on-exec: commands inherit the streams.
    if (::open("/dev/null", O_RDONLY | O_NOCTTY) < 0) {
      return std::unexpected(Error{os_error_text(errno)});
    }
  }
  return {};
}

} // namespace corvane
