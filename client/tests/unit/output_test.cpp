#include "core/output.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/unique_fd.h"

namespace corvane {
namespace {

TEST(OsErrorText, NamesTheSystemTextAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

// JOURNAL_STREAM names one stream by device and inode; a stream inherited
// from elsewhere, or a value that is not exactly "DEVICE:INODE", is no
// journal.
TEST(JournalStream, IsTheStreamThatTheValueNames) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const UniqueFd read_end{fds[0]};
  const UniqueFd write_end{fds[1]};
  struct stat status {};
  ASSERT_EQ(::fstat(write_end.get(), &status), 0);
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  const std::string other_inode = std::to_string(status.st_ino + 1);

  EXPECT_TRUE(is_journal_stream(write_end.get(), device + ":" + inode));
  const struct {
    std::string value;
    int fd;
  } others[] = {
      {device + ":" + other_inode, write_end.get()},
      {device + ":" + inode, -1},
      {"", write_end.get()},
      {device, write_end.get()},
      {device + ":", write_end.get()},
      {":" + inode, write_end.get()},
      {device + ":" + inode + ":1", write_end.get()},
      {device + ":" + inode + "\n", write_end.get()},
      {" " + device + ":" + inode, write_end.get()},
      {"+" + device + ":" + inode, write_end.get()},
      {device + ":0x" + inode, write_end.get()},
      {device + ":99999999999999999999999", write_end.get()},
  };
  for (const auto& other : others) {
    EXPECT_FALSE(is_journal_stream(other.fd, other.value)) << "\"" << other.value << "\" on " << other.fd;
  }
}

// journald takes the prefix at the start of a line as its priority and
// leaves whatever follows, a prefix of the text's own included, as the
// message.
TEST(JournalStream, EveryLineGetsTheLevelItsWriterGave) {
  const struct {
    std::string text;
    Level level;
    std::string logged;
  } cases[] = {
      {"Unknown status code 200\n", Level::Failure, "<3>Unknown status code 200\n"},
      {"a\n  |\n\n", Level::Failure, "<3>a\n<3>  |\n<3>\n"},
      {"Refused action 1: ip \"-x\" starts with \"-\"\n", Level::Warning,
       "<4>Refused action 1: ip \"-x\" starts with \"-\"\n"},
      {"Pending actions\nAction\tIP\t\tJail\n<0>ban\t192.0.2.1\tsshd\n", Level::Info,
       "<6>Pending actions\n<6>Action\tIP\t\tJail\n<6><0>ban\t192.0.2.1\tsshd\n"},
      {"no line end", Level::Info, "<6>no line end"},
      {"", Level::Failure, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_level(c.text, c.level), c.logged) << c.text;
  }
}

} // namespace
} // namespace corvane
