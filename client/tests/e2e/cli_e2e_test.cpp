#include <gtest/gtest.h>

#include "support/child_process.h"

namespace corvane {
namespace {

using testing::run_child;

TEST(CliEndToEnd, NoArgumentsShowsHelpAsAnErrorWithoutReadingConfig) {
  const auto result = run_child(CORVANE_CLIENT_PATH, {});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Usage: corvane-client [OPTIONS] <COMMAND>\n")) << result.err;
}

} // namespace
} // namespace corvane
