#include <gtest/gtest.h>

#include <string>

#include "core/escape.h"

namespace corvane {
namespace {

using namespace std::string_literals;

TEST(EscapedForDisplay, EscapesWhatCouldForgeALineOrDriveTheTerminal) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"203.0.113.7", "203.0.113.7"},
      // Kept byte for byte: blanks, tabs, quotes, backslashes, letters of
      // any script, and text that merely looks like an escape.
      {"ssh jail\t\"x\" 'y' \\n \\u{1b}", "ssh jail\t\"x\" 'y' \\n \\u{1b}"},
      {"blåbær 日本 🔒", "blåbær 日本 🔒"},
      {"a\nRunning command fake", "a\\nRunning command fake"},
      {"a\r\n", "a\\r\\n"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {"nul\0end"s, "nul\\u{0}end"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      // C1 controls in UTF-8, among them the 8-bit CSI; U+00A0 is no control.
      {"\xc2\x80\xc2\x9b" "31m\xc2\x9f\xc2\xa0", "\\u{80}\\u{9b}31m\\u{9f}\xc2\xa0"},
      // Bytes outside well-formed UTF-8: a raw CSI, a lone lead byte, an
      // overlong slash, a surrogate, a truncated sequence at the end.
      {"\x9b" "31m", "\\x{9b}31m"},
      {"a\xc3z", "a\\x{c3}z"},
      {"\xc0\xaf", "\\x{c0}\\x{af}"},
      {"\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},
      {"ok\xe6\x97", "ok\\x{e6}\\x{97}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped_for_display(c.text), c.shown) << c.shown;
    std::string appended = "head ";
    append_escaped_for_display(appended, c.text);
    EXPECT_EQ(appended, "head " + c.shown) << c.shown;
  }
}

} // namespace
} // namespace corvane
