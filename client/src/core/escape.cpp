#include "core/escape.h"

#include <algorithm>
#include <charconv>

#include "core/utf8.h"

namespace corvane {
namespace {

void append_hex(std::string& out, std::string_view opening, unsigned value, std::string_view closing,
                std::size_t digits) {
  std::array<char, 8> hex{};
  const auto end = std::to_chars(hex.data(), hex.data() + hex.size(), value, 16).ptr;
  out.append(opening);
  if (const auto length = static_cast<std::size_t>(end - hex.data()); length < digits) {
    out.append(digits - length, '0');
  }
  out.append(hex.data(), end).append(closing);
}

} // namespace

// The position of the first byte that may need escaping, or the text's size.
std::size_t EscapeStyle::clean_prefix(std::string_view text) const {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (m_plain[byte]) {
      ++pos;
      continue;
    }
    if (byte < 0x80) {
      return pos;
    }
    std::size_t next = pos;
    const char32_t c = utf8::decode_next(text, next);
    if (utf8::is_stray_byte(c) || is_control(c) || find(c) != nullptr) {
      return pos;
    }
    pos = next;
  }
  return pos;
}

void EscapeStyle::append(std::string& out, std::string_view text) const {
  const std::size_t clean = clean_prefix(text);
  out.append(text.substr(0, clean));
  for (std::size_t pos = clean; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = utf8::decode_next(text, pos);
    if (const Named* named = find(c)) {
      out.append(named->text);
    } else if (utf8::is_stray_byte(c)) {
      append_hex(out, "\\x{", static_cast<unsigned>(c - utf8::k_stray_byte_base), "}", 1);
    } else if (is_control(c) && m_form == Form::Braced) {
      append_hex(out, "\\u{", static_cast<unsigned>(c), "}", 1);
    } else if (is_control(c)) {
      append_hex(out, "\\x", static_cast<unsigned>(c), "", 2);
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

std::string EscapeStyle::operator()(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  append(out, text);
  return out;
}

} // namespace corvane
