#include "core/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.h"

namespace corvane {
namespace {

// The error number for a file that is not a regular one: a directory says
// so; for the rest (FIFO, device, socket) EINVAL, as the system's own calls
// that work on regular files only answer.
int type_error(mode_t mode) {
  if (S_ISREG(mode)) {
    return 0;
  }
  return S_ISDIR(mode) ? EISDIR : EINVAL;
}

std::unexpected<Error> failure(int error_number) { return std::unexpected(Error{os_error_text(error_number)}); }

} // namespace

std::expected<std::string, Error> read_file(const std::string& path, std::size_t max_size) {
  // The type is looked at before opening, since opening a device can do
  // something by itself, and again on what was opened. O_NONBLOCK keeps a
  // FIFO put in place between the two from blocking the open.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    return failure(errno);
  }
  if (const int error = type_error(before.st_mode); error != 0) {
    return failure(error);
  }
  const UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0) {
    return failure(errno);
  }
  if (const int error = type_error(opened.st_mode); error != 0) {
    return failure(error);
  }
  if (static_cast<std::size_t>(opened.st_size) > max_size) {
    return failure(EFBIG);
  }

  // The size is only a hint: a file may grow while it is read, and some
  // (under /proc) say 0 and still have content.
  std::string content;
  content.reserve(static_cast<std::size_t>(opened.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > max_size - content.size()) {
        return failure(EFBIG);
      }
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return failure(errno);
    }
  }
}

} // namespace corvane
