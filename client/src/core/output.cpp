#include "core/output.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/uio.h>
#include <unistd.h>

#include "core/error.h"
#include "core/exit_status.h"

namespace corvane {
namespace {

int fd_of(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

// Writes all parts, resuming after short writes and EINTR. Returns 0 or errno.
int write_all(int fd, iovec* parts, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return 0;
}

[[noreturn]] void fail_write(Stream stream, int error_number) {
  const std::string report = std::string("fatal: failed writing to ") +
                             (stream == Stream::Out ? "stdout" : "stderr") + ": " +
                             os_error_text(error_number) + "\n";
  iovec part{const_cast<char*>(report.data()), report.size()};
  (void)write_all(STDERR_FILENO, &part, 1);
  std::_Exit(k_exit_fatal);
}

void write_parts(Stream stream, std::string_view text, bool newline) {
  char line_end = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&line_end, 1}};
  if (const int error_number = write_all(fd_of(stream), parts, newline ? 2 : 1)) {
    fail_write(stream, error_number);
  }
}

} // namespace

void write_line(Stream stream, std::string_view line) { write_parts(stream, line, true); }

void write_text(Stream stream, std::string_view text) { write_parts(stream, text, false); }

} // namespace corvane
