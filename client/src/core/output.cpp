#include "core/output.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/error.h"
#include "core/exit_status.h"

namespace corvane {
namespace {

int fd_of(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

// Whether the stream is the journal, found out at its first line: the
// descriptors stay the same for the whole run.
bool is_journal(Stream stream) {
  static const std::array<bool, 2> k_journal = [] {
    const char* value = std::getenv("JOURNAL_STREAM");
    const std::string_view name = value != nullptr ? value : "";
    return std::array<bool, 2>{is_journal_stream(STDOUT_FILENO, name), is_journal_stream(STDERR_FILENO, name)};
  }();
  return k_journal[stream == Stream::Out ? 0 : 1];
}

// Writes all parts, resuming after short writes and EINTR. A stream that
// its parent left non-blocking (O_NONBLOCK belongs to the open file, shared
// with whoever else holds it, so it stays as it is) is waited for until it
// takes more, as a blocking one would be. Returns 0 or errno.
int write_all(int fd, iovec* parts, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, -1) < 0 && errno != EINTR) {
          return errno;
        }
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

// journald's prefixes for the syslog priorities err, warning and info.
std::string_view level_prefix(Level level) {
  switch (level) {
  case Level::Failure:
    return "<3>";
  case Level::Warning:
    return "<4>";
  case Level::Info:
    break;
  }
  return "<6>";
}

[[noreturn]] void fail_write(Stream stream, int error_number) {
  std::string report = std::string("fatal: failed writing to ") + (stream == Stream::Out ? "stdout" : "stderr") + ": " +
                       os_error_text(error_number) + "\n";
  if (is_journal(Stream::Err)) {
    report = with_level(report, Level::Failure);
  }
  iovec part{report.data(), report.size()};
  (void)write_all(STDERR_FILENO, &part, 1);
  std::_Exit(k_exit_fatal);
}

void write_parts(Stream stream, Level level, std::string_view text, bool newline) {
  char line_end = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&line_end, 1}};
  int count = newline ? 2 : 1;
  std::string prefixed;
  if (is_journal(stream)) {
    prefixed = with_level(std::string(text) + (newline ? "\n" : ""), level);
    parts[0] = {prefixed.data(), prefixed.size()};
    count = 1;
  }
  if (const int error_number = write_all(fd_of(stream), parts, count)) {
    fail_write(stream, error_number);
  }
}

} // namespace

void write_line(Stream stream, Level level, std::string_view line) { write_parts(stream, level, line, true); }

void write_text(Stream stream, Level level, std::string_view text) { write_parts(stream, level, text, false); }

bool is_journal_stream(int fd, std::string_view journal_stream) {
  const char* const end = journal_stream.data() + journal_stream.size();
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  const auto [device_end, device_error] = std::from_chars(journal_stream.data(), end, device);
  if (device_error != std::errc{} || device_end == end || *device_end != ':') {
    return false;
  }
  const auto [inode_end, inode_error] = std::from_chars(device_end + 1, end, inode);
  struct stat status {};
  return inode_error == std::errc{} && inode_end == end && ::fstat(fd, &status) == 0 && status.st_dev == device &&
         status.st_ino == inode;
}

std::string with_level(std::string_view text, Level level) {
  const std::string_view prefix = level_prefix(level);
  std::string out;
  out.reserve(text.size() + prefix.size());
  // A line begins at the start of a text that is not empty, and after each
  // line end but the last.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix).append(text.substr(start, next - start));
    start = next;
  }
  return out;
}

} // namespace corvane
