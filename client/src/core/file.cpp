#include "core/file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace corvane {
namespace {

// The error number for a file that is not a regular one: a directory says
// so; for the rest (FIFO, device, socket) EINVAL, as the system's own calls
// that work on regular files only answer.
int type_error(mode_t mode) {
  if (S_ISREG(mode)) {
    return 0;
  }
  if (S_ISLNK(mode)) {
    return ELOOP;
  }
  return S_ISDIR(mode) ? EISDIR : EINVAL;
}

std::unexpected<Error> failure(int error_number) { return std::unexpected(Error{os_error_text(error_number)}); }

// The regular file `name` in the directory `dir`, its last symbolic link
// followed unless `nofollow` is AT_SYMLINK_NOFOLLOW.
std::expected<OpenFile, Error> open_regular(int dir, const char* name, int nofollow, std::size_t max_size) {
  // The type is looked at before opening, since opening a device can do
  // something by itself, and again on what was opened. O_NONBLOCK keeps a
  // FIFO put in place between the two from blocking the open.
  struct stat before {};
  if (::fstatat(dir, name, &before, nofollow) != 0) {
    return failure(errno);
  }
  if (const int error = type_error(before.st_mode); error != 0) {
    return failure(error);
  }
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (nofollow != 0 ? O_NOFOLLOW : 0);
  OpenFile file{UniqueFd{::openat(dir, name, flags)}};
  if (!file.fd || ::fstat(file.fd.get(), &file.status) != 0) {
    return failure(errno);
  }
  if (const int error = type_error(file.status.st_mode); error != 0) {
    return failure(error);
  }
  if (static_cast<std::size_t>(file.status.st_size) > max_size) {
    return failure(EFBIG);
  }
  return file;
}

} // namespace

std::expected<OpenFile, Error> open_file(const std::string& path, std::size_t max_size) {
  return open_regular(AT_FDCWD, path.c_str(), 0, max_size);
}

std::expected<OpenFile, Error> open_file_in(int dir, const std::string& name, std::size_t max_size) {
  return open_regular(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, max_size);
}

std::expected<std::string, Error> read_file(const OpenFile& file, std::size_t max_size) {
  // The size is only a hint: a file may grow while it is read, and some
  // (under /proc) say 0 and still have content.
  std::string content;
  content.reserve(std::min(static_cast<std::size_t>(file.status.st_size), max_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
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

std::expected<std::string, Error> read_file(const std::string& path, std::size_t max_size) {
  CORVANE_TRY_ASSIGN(const auto file, open_file(path, max_size));
  return read_file(file, max_size);
}

std::optional<pid_t> flock_holder(std::string_view locks, dev_t device, ino_t inode) {
  // The table writes the device as major:minor in hex, each at least two
  // digits, and the inode in decimal.
  std::array<char, 64> file_text{};
  std::snprintf(file_text.data(), file_text.size(), "%02x:%02x:%llu", ::major(device), ::minor(device),
                static_cast<unsigned long long>(inode));
  const std::string_view file = file_text.data();
  while (!locks.empty()) {
    const std::string_view line = locks.substr(0, locks.find('\n'));
    locks.remove_prefix(std::min(locks.size(), line.size() + 1));
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF": the number, the
    // kind, its mode, its type, the pid and the file. A waiter's line has
    // "->" after the number and so no kind where the kind stands.
    std::array<std::string_view, 6> fields{};
    std::size_t count = 0;
    for (std::size_t pos = 0; count < fields.size();) {
      pos = line.find_first_not_of(' ', pos);
      if (pos == std::string_view::npos) {
        break;
      }
      const std::size_t end = std::min(line.find(' ', pos), line.size());
      fields[count++] = line.substr(pos, end - pos);
      pos = end;
    }
    if (count < fields.size() || fields[1] != "FLOCK" || fields[5] != file) {
      continue;
    }
    // A holder in a PID namespace that this one cannot see shows as 0.
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), pid);
    if (error == std::errc{} && end == fields[4].data() + fields[4].size() && pid > 0) {
      return pid;
    }
  }
  return std::nullopt;
}

std::expected<void, LockHeld> lock_exclusively(const OpenFile& file) {
  int result = 0;
  while ((result = ::flock(file.fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  // Any other error says that this file cannot be locked here (the header
  // says which): the run goes on unlocked.
  if (result == 0 || errno != EWOULDBLOCK) {
    return {};
  }
  const auto locks = read_file("/proc/locks");
  return std::unexpected(LockHeld{locks ? flock_holder(*locks, file.status.st_dev, file.status.st_ino) : std::nullopt});
}

} // namespace corvane
