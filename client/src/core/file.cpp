#include "core/file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/unique_fd.h"

namespace corvane {

std::expected<std::string, Error> read_file(const std::string& path) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd) {
    return std::unexpected(Error{os_error_text(errno)});
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::unexpected(Error{os_error_text(errno)});
    }
  }
}

} // namespace corvane
