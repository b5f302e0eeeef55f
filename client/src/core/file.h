#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/error.h"
#include "core/unique_fd.h"

namespace corvane {

// The largest file the program reads: configuration and PEM files are a few
// kilobytes; anything near this size is the wrong file.
inline constexpr std::size_t k_max_file_size = std::size_t{4} << 20;

// A regular file opened for reading, with its status as fstat gave it for
// that descriptor: what is judged is what will be read.
struct OpenFile {
  UniqueFd fd;
  struct stat status {};
};

// Opens a regular file (symbolic links followed) of at most `max_size`
// bytes. The error is the system's description of the failure
// (os_error_text), so callers can show or drop the cause: a directory is
// EISDIR, a FIFO, device or socket EINVAL, a larger file EFBIG.
std::expected<OpenFile, Error> open_file(const std::string& path, std::size_t max_size = k_max_file_size);

// open_file for the entry `name` of the directory open as `dir`, which must
// not be a symbolic link (ELOOP).
std::expected<OpenFile, Error> open_file_in(int dir, const std::string& name, std::size_t max_size = k_max_file_size);

// Reads the whole of an opened file, at most `max_size` bytes.
std::expected<std::string, Error> read_file(const OpenFile& file, std::size_t max_size = k_max_file_size);

// open_file and read_file in one.
std::expected<std::string, Error> read_file(const std::string& path, std::size_t max_size = k_max_file_size);

// Who holds the lock that lock_exclusively could not take: the process
// that took it, when the system tells (/proc/locks, on the file's own
// device and inode).
struct LockHeld {
  std::optional<pid_t> holder;
};

// Takes an exclusive flock(2) lock on the opened file without waiting. The
// lock belongs to the open file description, not to the process: it lasts
// while `file` is open, no other descriptor of the same file closing it,
// and ends with the process however that ends. `file` must stay
// close-on-exec, or a program started meanwhile would keep the lock. A file
// system that takes no locks at all (ENOLCK, EINVAL) leaves the file
// unlocked and is no failure.
std::expected<void, LockHeld> lock_exclusively(const OpenFile& file);

} // namespace corvane
