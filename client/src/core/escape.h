#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane {

// A way of writing text so that it keeps to its line, cannot drive a
// terminal and cannot break the quotes around it. A character the style
// names becomes the text given for it (a character named as itself is kept);
// any other control character becomes "\u{1b}" (or "\x1b") and the like; a
// byte that is not part of well-formed UTF-8 becomes "\x{9b}" and the like.
// Everything else stays byte for byte.
class EscapeStyle {
public:
  struct Named {
    char32_t character;
    std::string_view text;
  };
  // The control characters: U+0000..U+001F and U+007F, or those and the C1
  // controls U+0080..U+009F.
  enum class Controls { C0, C0AndC1 };
  // "\u{1b}", or "\x1b" with two digits.
  enum class Form { Braced, TwoDigits };

  constexpr EscapeStyle(std::initializer_list<Named> named, Controls controls, Form form)
      : m_c1_controls(controls == Controls::C0AndC1), m_form(form) {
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

  // Appends `text` as the style writes it; text with nothing to escape, the
  // usual case, is appended as it is after one quick scan.
  void append(std::string& out, std::string_view text) const;
  std::string operator()(std::string_view text) const;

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
  bool is_control(char32_t c) const { return c < 0x20 || c == 0x7F || (m_c1_controls && c >= 0x80 && c <= 0x9F); }
  std::size_t clean_prefix(std::string_view text) const;

  std::array<Named, 8> m_named{};
  std::size_t m_named_count = 0;
  // Bytes that never need a second look. A byte from 0x80 up may begin a C1
  // control or ill-formed UTF-8, so it is decoded.
  std::array<bool, 256> m_plain{};
  bool m_c1_controls;
  Form m_form;
};

// Text from outside (the server) as it may be shown on a terminal or in the
// journal: it can neither start a line of its own nor drive the terminal.
// Line feed and carriage return become "\n" and "\r"; every other C0 control
// but the tab, DEL and the C1 controls U+0080..U+009F become "\u{1b}" and the
// like; a byte that is not part of well-formed UTF-8 becomes "\x{9b}" and the
// like. Everything else, backslashes, quotes and non-ASCII letters included,
// stays byte for byte.
inline constexpr EscapeStyle k_display_style{
    {{U'\t', "\t"}, {U'\n', "\\n"}, {U'\r', "\\r"}}, EscapeStyle::Controls::C0AndC1, EscapeStyle::Form::Braced};

inline std::string escaped_for_display(std::string_view text) { return k_display_style(text); }

inline void append_escaped_for_display(std::string& out, std::string_view text) {
  k_display_style.append(out, text);
}

// The same in pieces: each time `out` holds `piece_size` bytes or more it is
// handed to `flush`, which empties it. So a text of any size is shown through
// a buffer of a few times `piece_size` bytes at most (an escape takes up to
// six bytes for one).
void append_escaped_for_display(std::string& out, std::string_view text, std::size_t piece_size,
                                const std::function<void(std::string&)>& flush);

} // namespace corvane
