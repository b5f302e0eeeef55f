/*
 * Checks three things about files on a real Linux system: which files are read and up to what
 * size, how the holder of a lock is picked out of lock table text, and how locking behaves between
 * two open files. The reading tests build their files in a scratch directory or use /dev and
 * /proc, and compare exact error texts. The lock table test passes its text and device numbers in
 * as values, so it needs no real lock. The last test takes real locks, and there the order of
 * opening, locking and closing matters.
 */
#include "core/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "support/child_process.h"

namespace corvane {
namespace {

// A UNIX socket bound at `path`, for as long as the object lives.
UniqueFd bound_unix_socket(const std::string& path) {
  UniqueFd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, and `address` starts zeroed, so the name keeps its
  // terminating zero. A path longer than that would be cut and bound under another name, so
  // callers must keep it short.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind a UNIX socket");
  }
  return socket;
}

TEST(ReadFile, ReadsRegularFilesWithinTheBoundOnly) {
  support::ScratchDir dir;
  const std::string big(200000, 'x');
  // This file is exactly as long as the bound and has to be read whole. One byte more, in
  // "past-bound", has to fail, which makes the bound inclusive.
  const std::string at_bound(k_max_file_size, 'y');
  dir.write("big", big);
  dir.write("at-bound", at_bound);
  dir.write("past-bound", at_bound + "y");
  dir.write("empty", "");
  // Links are followed, so the outcome is that of the target: "link" gives the content of "big",
  // and "dangling" gives error 2 although the link itself exists.
  std::filesystem::create_symlink(dir.path() + "/big", dir.path() + "/link");
  std::filesystem::create_symlink(dir.path() + "/nowhere", dir.path() + "/dangling");
  std::filesystem::create_directory(dir.path() + "/directory");
  std::filesystem::create_directory_symlink(dir.path() + "/directory", dir.path() + "/link-to-directory");
  // Nobody ever writes to it: opening it to read must not wait for a writer.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  const auto socket = bound_unix_socket(dir.path() + "/socket");

  // Error 22 is expected for whatever is neither a regular file nor a directory. That includes the
  // socket, although a plain open of a socket on Linux fails with ENXIO, error 6.
  const std::string k_not_regular = "Invalid argument (os error 22)";
  const std::string k_too_large = "File too large (os error 27)";
  const struct {
    std::string path;
    std::string content; // expected when there is no error
    std::string error;
  } cases[] = {
      {"big", big, ""},
      {"at-bound", at_bound, ""},
      {"empty", "", ""},
      {"link", big, ""},
      {"past-bound", "", k_too_large},
      {"missing", "", "No such file or directory (os error 2)"},
      {"dangling", "", "No such file or directory (os error 2)"},
      {"directory", "", "Is a directory (os error 21)"},
      {"link-to-directory", "", "Is a directory (os error 21)"},
      {"fifo", "", k_not_regular},
      {"socket", "", k_not_regular},
      {"/dev/zero", "", k_not_regular},
      {"/dev/null", "", k_not_regular},
  };
  for (const auto& c : cases) {
    // Absolute paths are taken as they are, for the devices. Both show that the type decides:
    // /dev/zero never ends and would otherwise run into the size bound, while /dev/null would pass
    // for an empty file.
    const std::string path = c.path.starts_with('/') ? c.path : dir.path() + "/" + c.path;
    const auto read = read_file(path);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.path << ": " << read.error().message;
      EXPECT_EQ(*read, c.content) << c.path;
    } else {
      // If the read succeeds against expectation, its size takes the place of the message. The
      // comparison then fails with a useful text, and error() is not called on a result that holds
      // a value.
      EXPECT_EQ(read ? "read " + std::to_string(read->size()) + " bytes" : read.error().message, c.error) << c.path;
    }
  }
}

// Files under /proc say they are empty and still have content: the bound
// holds on what is read, not on the size the file claims.
TEST(ReadFile, BoundsWhatIsReadNotWhatTheFileClaims) {
  const std::string path = "/proc/self/status";
  struct stat status {};
  // The test proves something only while stat gives a size of 0, because a check of the stated
  // size alone would then let the file through even with the bound of 16 used below.
  if (::stat(path.c_str(), &status) != 0 || status.st_size != 0) {
    GTEST_SKIP() << path << " is missing or states its size";
  }
  const auto whole = read_file(path);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_NE(whole->find("VmRSS"), std::string::npos);
  EXPECT_EQ(read_file(path, 16).error().message, "File too large (os error 27)");
}

// The holder of a lock on a file, found in the kernel's table of locks.
TEST(FlockHolder, NamesTheHolderOfTheFileOnly) {
  // The table writes major and minor in hex with at least two digits, and the inode in decimal.
  // This device therefore appears as fe:00, minor 0x1a3 as 1a3, and major 259 as 103.
  const dev_t disk = ::makedev(0xfe, 0);
  // btrfs and other file systems without a block device of their own: major
  // 0 and a minor past two hex digits.
  const dev_t anonymous = ::makedev(0, 0x1a3);
  const dev_t nvme = ::makedev(259, 2);
  const std::string holder = "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF\n";
  struct Case {
    const char* name;
    std::string locks;
    dev_t device;
    ino_t inode;
    std::optional<pid_t> holder;
  };
  // A holder is expected only from a FLOCK line without the "->" of a waiter, with the same device
  // and the whole inode number, and with a positive pid that fits pid_t. A line that fails one of
  // these is passed over and the search goes on: with pid 0 in the first line and 77 in the
  // second, the answer is 77.
  const Case cases[] = {
      {"the holder", holder, disk, 1234, 4242},
      {"among other files' locks",
       "1: POSIX  ADVISORY  WRITE 99 fe:00:77 0 EOF\n" + holder + "2: FLOCK  ADVISORY  WRITE 98 fe:01:1234 0 EOF\n",
       disk, 1234, 4242},
      {"no lock at all", "", disk, 1234, std::nullopt},
      {"a waiter after the holder", holder + "1: -> FLOCK  ADVISORY  WRITE 4343 fe:00:1234 0 EOF\n", disk, 1234, 4242},
      {"a waiter alone", "1: -> FLOCK  ADVISORY  WRITE 4343 fe:00:1234 0 EOF\n", disk, 1234, std::nullopt},
      {"held in another PID namespace", "1: FLOCK  ADVISORY  WRITE 0 fe:00:1234 0 EOF\n", disk, 1234, std::nullopt},
      {"a shared holder in another PID namespace, one here",
       "1: FLOCK  ADVISORY  READ 0 fe:00:1234 0 EOF\n2: FLOCK  ADVISORY  READ 77 fe:00:1234 0 EOF\n", disk, 1234, 77},
      {"a pid that is no pid", "1: FLOCK  ADVISORY  WRITE -1 fe:00:1234 0 EOF\n", disk, 1234, std::nullopt},
      {"a pid past pid_t", "1: FLOCK  ADVISORY  WRITE 99999999999 fe:00:1234 0 EOF\n", disk, 1234, std::nullopt},
      {"major 0, a minor of three hex digits", "1: FLOCK  ADVISORY  WRITE 4242 00:1a3:256 0 EOF\n", anonymous, 256,
       4242},
      {"a btrfs subvolume: the table names the file system's device",
       "1: FLOCK  ADVISORY  WRITE 4242 00:2d:256 0 EOF\n", anonymous, 256, std::nullopt},
      {"a major past two hex digits", "1: FLOCK  ADVISORY  WRITE 4242 103:02:1234 0 EOF\n", nvme, 1234, 4242},
      {"a POSIX lock on the file", "1: POSIX  ADVISORY  WRITE 4242 fe:00:1234 0 EOF\n", disk, 1234, std::nullopt},
      {"an OFD lock on the file", "1: OFDLCK ADVISORY  WRITE -1 fe:00:1234 0 EOF\n", disk, 1234, std::nullopt},
      {"a lease on the file", "1: LEASE  ACTIVE    READ  4242 fe:00:1234 0 EOF\n", disk, 1234, std::nullopt},
      {"another inode that starts alike", "1: FLOCK  ADVISORY  WRITE 4242 fe:00:12345 0 EOF\n", disk, 1234,
       std::nullopt},
      {"another inode that ends alike", "1: FLOCK  ADVISORY  WRITE 4242 fe:00:234 0 EOF\n", disk, 1234, std::nullopt},
      {"another device, the same inode", "1: FLOCK  ADVISORY  WRITE 4242 fe:01:1234 0 EOF\n", disk, 1234, std::nullopt},
      {"the last line without its line end", "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF", disk, 1234, 4242},
      {"more fields after the range", "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF more\n", disk, 1234, 4242},
      {"a line cut short", "1: FLOCK  ADVISORY  WRITE 4242", disk, 1234, std::nullopt},
      {"junk after the pid", "1: FLOCK  ADVISORY  WRITE 4242x fe:00:1234 0 EOF\n", disk, 1234, std::nullopt},
      {"junk lines around the holder", "\n\n  \ngarbage\n" + holder + "x", disk, 1234, 4242},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flock_holder(c.locks, c.device, c.inode), c.holder) << c.name;
  }
}

// A second open file description of a locked file cannot take the lock and
// is told who holds it; once the holder's is closed, it can.
TEST(LockExclusively, RefusesASecondOpenFileAndNamesTheHolder) {
  support::ScratchDir dir;
  dir.write("config", "x");
  // Two separate opens give two open file descriptions. flock ties the lock to the description and
  // not to the process, so they conflict even within this one process; a duplicated descriptor
  // would share the lock.
  auto first = open_file(dir.path() + "/config");
  const auto second = open_file(dir.path() + "/config");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(lock_exclusively(*first));
  // The same description again: flock gives it the lock it has.
  EXPECT_TRUE(lock_exclusively(*first));
  const auto refused = lock_exclusively(*second);
  ASSERT_FALSE(refused);
  // Both descriptions were opened here, so the holder named in the refusal is this very process.
  EXPECT_EQ(refused.error().holder, ::getpid());
  // Assigning an empty UniqueFd closes the only descriptor of the first description, and with it
  // goes the lock.
  first->fd = UniqueFd{};
  EXPECT_TRUE(lock_exclusively(*second));
}

} // namespace
} // namespace corvane
