#include "core/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "core/unique_fd.h"
#include "support/child_process.h"

namespace corvane {
namespace {

// A UNIX socket bound at `path`, for as long as the object lives.
UniqueFd bound_unix_socket(const std::string& path) {
  UniqueFd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind a UNIX socket");
  }
  return socket;
}

TEST(ReadFile, ReadsRegularFilesWithinTheBoundOnly) {
  support::ScratchDir dir;
  const std::string big(200000, 'x');
  const std::string at_bound(k_max_file_size, 'y');
  dir.write("big", big);
  dir.write("at-bound", at_bound);
  dir.write("past-bound", at_bound + "y");
  dir.write("empty", "");
  std::filesystem::create_symlink(dir.path() + "/big", dir.path() + "/link");
  std::filesystem::create_symlink(dir.path() + "/nowhere", dir.path() + "/dangling");
  std::filesystem::create_directory(dir.path() + "/directory");
  std::filesystem::create_directory_symlink(dir.path() + "/directory", dir.path() + "/link-to-directory");
  // Nobody ever writes to it: opening it to read must not wait for a writer.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  const auto socket = bound_unix_socket(dir.path() + "/socket");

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
    const std::string path = c.path.starts_with('/') ? c.path : dir.path() + "/" + c.path;
    const auto read = read_file(path);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.path << ": " << read.error().message;
      EXPECT_EQ(*read, c.content) << c.path;
    } else {
      EXPECT_EQ(read ? "read " + std::to_string(read->size()) + " bytes" : read.error().message, c.error) << c.path;
    }
  }
}

// Files under /proc say they are empty and still have content: the bound
// holds on what is read, not on the size the file claims.
TEST(ReadFile, BoundsWhatIsReadNotWhatTheFileClaims) {
  const std::string path = "/proc/self/status";
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || status.st_size != 0) {
    GTEST_SKIP() << path << " is missing or states its size";
  }
  const auto whole = read_file(path);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_NE(whole->find("VmRSS"), std::string::npos);
  EXPECT_EQ(read_file(path, 16).error().message, "File too large (os error 27)");
}

} // namespace
} // namespace corvane
