#include "core/escape.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/utf8.h"

namespace corvane {
namespace {

// Bytes that never need a second look: printable ASCII and the tab. A byte
// from 0x80 up may begin a C1 control or ill-formed UTF-8, so it is decoded.
constexpr std::array<bool, 256> k_plain_bytes = [] {
  std::array<bool, 256> plain{};
  plain['\t'] = true;
  for (unsigned c = 0x20; c < 0x7F; ++c) {
    plain[c] = true;
  }
  return plain;
}();

bool is_control(char32_t c) { return (c < 0x20 && c != U'\t') || (c >= 0x7F && c <= 0x9F); }

void append_hex(std::string& out, std::string_view opening, unsigned value) {
  std::array<char, 8> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16).ptr;
  out.append(opening).append(digits.data(), end).append("}");
}

// The position of the first byte that may need escaping, or the text's size.
std::size_t clean_prefix(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (k_plain_bytes[byte]) {
      ++pos;
      continue;
    }
    if (byte < 0x80) {
      return pos;
    }
    std::size_t next = pos;
    const char32_t c = utf8::decode_next(text, next);
    if (utf8::is_stray_byte(c) || is_control(c)) {
      return pos;
    }
    pos = next;
  }
  return pos;
}

} // namespace

void append_escaped_for_display(std::string& out, std::string_view text) {
  const std::size_t clean = clean_prefix(text);
  out.append(text.substr(0, clean));
  for (std::size_t pos = clean; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = utf8::decode_next(text, pos);
    if (c == U'\n') {
      out.append("\\n");
    } else if (c == U'\r') {
      out.append("\\r");
    } else if (utf8::is_stray_byte(c)) {
      append_hex(out, "\\x{", static_cast<unsigned>(c - utf8::k_stray_byte_base));
    } else if (is_control(c)) {
      append_hex(out, "\\u{", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
}

void append_escaped_for_display(std::string& out, std::string_view text, std::size_t piece_size,
                                const std::function<void(std::string&)>& flush) {
  while (!text.empty()) {
    // Cut where a character begins, so each part is shown as it would be in
    // the whole.
    const std::size_t room = out.size() < piece_size ? piece_size - out.size() : 1;
    const std::size_t cut = utf8::character_start(text, std::min(room, text.size()));
    append_escaped_for_display(out, text.substr(0, cut));
    text.remove_prefix(cut);
    if (out.size() >= piece_size) {
      flush(out);
    }
  }
}

std::string escaped_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_for_display(out, text);
  return out;
}

} // namespace corvane
