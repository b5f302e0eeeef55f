#include <gtest/gtest.h>

#include "core/error.h"

namespace corvane {
namespace {

TEST(OsErrorText, NamesTheSystemTextAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

} // namespace
} // namespace corvane
