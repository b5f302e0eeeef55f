#include <gtest/gtest.h>

#include <algorithm>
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

// Shown in pieces, a text comes out as it does whole, whatever the size of
// the pieces, and no piece grows past a few times that size.
TEST(EscapedForDisplay, ShowsATextInPiecesAsItDoesWhole) {
  std::string text = "head \x1b[2J blåbær\n\x9b 日本 \xe6\x97 \xf0\x9f\x94\x92\t";
  for (int i = 0; i < 6; ++i) {
    text += text;
  }
  const std::string whole = escaped_for_display(text);
  for (const std::size_t piece_size : {1, 2, 3, 5, 7, 64, 1000}) {
    std::string shown;
    std::size_t largest = 0;
    std::string out = "lead ";
    append_escaped_for_display(out, text, piece_size, [&](std::string& piece) {
      largest = std::max(largest, piece.size());
      shown += piece;
      piece.clear();
    });
    shown += out;
    EXPECT_EQ(shown, "lead " + whole) << piece_size;
    // Six bytes for one, and a character of up to four bytes past the cut.
    EXPECT_LE(largest, 6 * piece_size + 24) << piece_size;
  }
}

} // namespace
} // namespace corvane
