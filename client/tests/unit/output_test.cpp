#include <gtest/gtest.h>

#include "core/error.h"
#include "core/file.h"
#include "support/child_process.h"

namespace corvane {
namespace {

TEST(OsErrorText, NamesTheSystemTextAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST(ReadFile, ReadsWholeFileOrGivesTheSystemError) {
  testing::ScratchDir dir;
  const std::string big(200000, 'x');
  EXPECT_EQ(read_file(dir.write("big", big)).value(), big);
  EXPECT_EQ(read_file(dir.path() + "/missing").error().message,
            "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir.path()).error().message, "Is a directory (os error 21)");
}

} // namespace
} // namespace corvane
