#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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
// that took it, when the system tells (flock_holder).
struct LockHeld {
  std::optional<pid_t> holder;
};

// Takes an exclusive flock(2) lock on the opened file without waiting. The
// lock belongs to the open file description, not to the process: it lasts
// while `file` is open, no other descriptor of the same file closing it,
// and ends with the process however that ends. `file` must stay
// close-on-exec, or a program started meanwhile would keep the lock.
//
// Only EWOULDBLOCK, a lock held through another open file description, is a
// failure. Every other error of flock(2) on an open descriptor means that
// this file cannot be locked here, and the file is left unlocked with no
// failure: ENOLCK (no lock records to spare, or no lock manager for a
// network file system), EINVAL, EBADF from NFS, which takes an exclusive
// lock only on a descriptor open for writing, and whatever else a file
// system's own lock operation gives (EIO, EOPNOTSUPP, ...). Failing there
// would fail every run on such a host; the timer never overlaps its runs.
std::expected<void, LockHeld> lock_exclusively(const OpenFile& file);

// The process that holds a flock(2) lock on the file of `device` and
// `inode`, as the kernel's table of locks (the text of /proc/locks) names
// it. None where no FLOCK line of the holder names the file, or its pid is
// not shown: a holder in a PID namespace that cannot be seen from here
// shows 0; btrfs names the device of the whole file system, which differs
// from the one stat gives for a subvolume's file.
std::optional<pid_t> flock_holder(std::string_view locks, dev_t device, ino_t inode);

} // namespace corvane
