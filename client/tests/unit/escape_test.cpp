#include "core/escape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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
      {"\xc2\x80\xc2\x9b"
       "31m\xc2\x9f\xc2\xa0",
       "\\u{80}\\u{9b}31m\\u{9f}\xc2\xa0"},
      // Bytes outside well-formed UTF-8: a raw CSI, a lone lead byte, an
      // overlong slash, a surrogate, a truncated sequence at the end.
      {"\x9b"
       "31m",
       "\\x{9b}31m"},
      {"a\xc3z", "a\\x{c3}z"},
      {"\xc0\xaf", "\\x{c0}\\x{af}"},
      {"\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},
      {"ok\xe6\x97", "ok\\x{e6}\\x{97}"},
      // Characters that reorder or hide text: the bidirectional controls,
      // the line and paragraph separators, the zero-width ones and the
      // byte-order mark; their neighbours in Unicode stay.
      {"evil\u202egnp.exe", "evil\\u{202e}gnp.exe"},
      {"\u202a\u202b\u202c\u202d", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
      {"\u200b\u200c\u200d\u200e\u200f\ufeff", "\\u{200b}\\u{200c}\\u{200d}\\u{200e}\\u{200f}\\u{feff}"},
      // And the other characters that show nothing of their own: the Arabic
      // letter mark, word joiner and invisible operators, soft hyphen,
      // fillers, variation selectors, interlinear annotations, tags.
      {"ban\u061c", "ban\\u{61c}"},
      {"\u2060\u2064\u206a\u206f", "\\u{2060}\\u{2064}\\u{206a}\\u{206f}"},
      {"soft\u00adhyphen\u034f\u115f\u17b4\u180e\u3164\uffa0",
       "soft\\u{ad}hyphen\\u{34f}\\u{115f}\\u{17b4}\\u{180e}\\u{3164}\\u{ffa0}"},
      {"\u2764\ufe0f\ufff9\ufffb", "\u2764\\u{fe0f}\\u{fff9}\\u{fffb}"},
      {"\U000e0041\U000e007f\U000e0100", "\\u{e0041}\\u{e007f}\\u{e0100}"},
      // Their neighbours, visible, stay.
      {"\u00ac\u061b\u200a\u2010\u2027\u202f\u2070\ufefe\ufffc\U000e1000",
       "\u00ac\u061b\u200a\u2010\u2027\u202f\u2070\ufefe\ufffc\U000e1000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped_for_display(c.text), c.shown) << c.shown;
    std::string appended = "head ";
    k_display_style.append(appended, c.text);
    EXPECT_EQ(appended, "head " + c.shown) << c.shown;
  }
}

// A value shown on a line keeps to its bound whatever it holds: cut at a
// whole character, marked, with the whole length; below the bound, whole.
TEST(Shown, CutsALongValueAtItsBoundWithItsLength) {
  const std::string pieces[] = {"a", "\x1b", "\u202e", "\xc3\xa9", "\x9b", "\xf0\x9f\x94\x92", "\n"};
  for (const auto& piece : pieces) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{1000},
                                    std::size_t{49132}, std::size_t{1} << 20}) {
      std::string text;
      for (std::size_t i = 0; i < count; ++i) {
        text += piece;
      }
      const std::string whole = escaped_for_display(text);
      const std::string value = shown(text);
      SCOPED_TRACE(escaped_for_display(piece) + " x " + std::to_string(count));
      EXPECT_LE(value.size(), k_max_shown_bytes);
      if (whole.size() <= k_max_shown_bytes) {
        EXPECT_EQ(value, whole);
        continue;
      }
      const std::string mark = "...(" + std::to_string(text.size()) + " bytes)";
      ASSERT_TRUE(value.ends_with(mark)) << value.substr(value.size() - 40);
      const std::string head = value.substr(0, value.size() - mark.size());
      EXPECT_TRUE(whole.starts_with(head));
      EXPECT_EQ(head.size() % escaped_for_display(piece).size(), 0u);
      EXPECT_GT(head.size() + escaped_for_display(piece).size() + mark.size(), k_max_shown_bytes);
    }
  }
}

} // namespace
} // namespace corvane
