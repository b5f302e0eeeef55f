#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// A way of writing text so that it keeps to its line, cannot drive a
// terminal, cannot hide or reorder what it shows and cannot break the quotes
// around it. A character the style names becomes the text given for it (a
// character named as itself is kept); any other character of the style's
// set becomes "\u{1b}" (or "\x1b") and the like; a byte that is not part of
// well-formed UTF-8 becomes "\x{9b}" and the like. Everything else stays
// byte for byte.
class EscapeStyle {
public:
  struct Named {
    char32_t character;
    std::string_view text;
  };
  // The characters escaped: the controls U+0000..U+001F and U+007F; or those,
  // the C1 controls U+0080..U+009F and the characters that reorder or hide
  // text on a terminal (k_invisible).
  enum class Controls { C0, Unprintable };
  // "\u{1b}", or "\x1b" with two digits.
  enum class Form { Braced, TwoDigits };

  constexpr EscapeStyle(std::initializer_list<Named> named, Controls controls, Form form)
      : m_unprintable(controls == Controls::Unprintable), m_form(form) {
    for (const Named& entry : named) {
      m_named[m_named_count++] = entry;
    }
    for (unsigned byte = 0x20; byte < 0x7F; ++byte) {
      m_plain[byte] = index_of(byte) == m_named_count;
    }
    for (const Named& entry : named) {
      if (entry.character < 0x80 && entry.text.size() == 1 && entry.text[0] == static_cast<char>(entry.character)) {
        m_plain[entry.character] = true;
      }
    }
  }

  // Appends `text` as the style writes it.
  void append(std::string& out, std::string_view text) const {
    append(out, text, std::numeric_limits<std::size_t>::max());
  }
  std::string operator()(std::string_view text) const;

  // Appends the form of `text` as far as it fits in `room` bytes, whole
  // characters only; gives how many bytes of `text` it took.
  std::size_t append(std::string& out, std::string_view text, std::size_t room) const;

  // Appends the form of the character at `pos` and moves `pos` past it.
  void append_character(std::string& out, std::string_view text, std::size_t& pos) const;

private:
  // The place of `c` among the named characters, or m_named_count. An index
  // and not a pointer: with the sanitizers, g++ 12 does not take a pointer
  // into the object being built for a constant expression.
  constexpr std::size_t index_of(char32_t c) const {
    std::size_t i = 0;
    while (i < m_named_count && m_named[i].character != c) {
      ++i;
    }
    return i;
  }
  const Named* find(char32_t c) const {
    const std::size_t i = index_of(c);
    return i == m_named_count ? nullptr : &m_named[i];
  }
  bool is_escaped(char32_t c) const;

  std::array<Named, 8> m_named{};
  std::size_t m_named_count = 0;
  // Bytes that never need a second look. A byte from 0x80 up may begin an
  // escaped character or ill-formed UTF-8, so it is decoded.
  std::array<bool, 256> m_plain{};
  bool m_unprintable;
  Form m_form;
};

// Characters that show nothing of their own but can reorder or hide the text
// around them on a terminal: those Unicode marks as default-ignorable (the
// bidirectional marks, embeddings, overrides and isolates, zero-width
// characters, the soft hyphen, fillers, variation selectors, tags, the
// byte-order mark), the line and paragraph separators and the interlinear
// annotation controls. A value holding them can show one thing and be
// another: "\u{202e}" shows where they stand.
inline constexpr std::pair<char32_t, char32_t> k_invisible[] = {
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},  {0x180B, 0x180F},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},  {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}};

// Text from outside (the server, a file) as it may be shown on a terminal or
// in the journal: it can neither start a line of its own, nor drive the
// terminal, nor hide or reorder what it shows. Line feed and carriage return
// become "\n" and "\r"; every other C0 control but the tab, DEL, the C1
// controls U+0080..U+009F and the characters of k_invisible become "\u{1b}"
// and the like; a byte that is not part of well-formed UTF-8 becomes
// "\x{9b}" and the like. Everything else, backslashes, quotes and non-ASCII
// letters included, stays byte for byte.
inline constexpr EscapeStyle k_display_style{
    {{U'\t', "\t"}, {U'\n', "\\n"}, {U'\r', "\\r"}}, EscapeStyle::Controls::Unprintable, EscapeStyle::Form::Braced};

inline std::string escaped_for_display(std::string_view text) { return k_display_style(text); }

// The most bytes that one value from outside takes on a line: a line that
// shows three of them stays well under 4 KiB, which a pipe writes at once and
// no log cuts in two.
inline constexpr std::size_t k_max_shown_bytes = 1024;

// Appends `text` in `style` as far as it fits in k_max_shown_bytes; a longer
// one is cut there, whole characters only, and ends with "...(" its whole
// length ") bytes": "aaaa...(49132 bytes)".
void append_shown(std::string& out, std::string_view text, const EscapeStyle& style = k_display_style);

inline std::string shown(std::string_view text, const EscapeStyle& style = k_display_style) {
  std::string out;
  append_shown(out, text, style);
  return out;
}

} // namespace corvane
