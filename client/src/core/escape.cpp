/*
 * Turns text into its escaped form, one decoded character at a time, with a shortcut for runs of
 * plain bytes. The bounded append does the work: it stops before the first character whose form
 * would not fit and reports how much input it used. append_shown compares that count with the
 * text's length to decide whether a cut mark is needed.
 */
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
  // Pads to at least `digits`: 0xA with 2 gives "0a", with 1 just "a".
  if (const auto length = static_cast<std::size_t>(end - hex.data()); length < digits) {
    out.append(digits - length, '0');
  }
  out.append(hex.data(), end).append(closing);
}

} // namespace

bool EscapeStyle::is_escaped(char32_t c) const {
  if (c < 0x20 || c == 0x7F) {
    return true;
  }
  if (!m_unprintable) {
    return false;
  }
  return (c >= 0x80 && c <= 0x9F) ||
         std::ranges::any_of(k_invisible, [c](const auto& range) { return c >= range.first && c <= range.second; });
}

void EscapeStyle::append_character(std::string& out, std::string_view text, std::size_t& pos) const {
  const std::size_t start = pos;
  const char32_t c = utf8::decode_next(text, pos);
  // Named characters come first, so a style can keep a control such as the tab that is_escaped
  // would otherwise catch.
  if (const Named* named = find(c)) {
    out.append(named->text);
  } else if (utf8::is_stray_byte(c)) {
    append_hex(out, "\\x{", static_cast<unsigned>(c - utf8::k_stray_byte_base), "}", 1);
  } else if (is_escaped(c) && m_form == Form::Braced) {
    append_hex(out, "\\u{", static_cast<unsigned>(c), "}", 1);
  } else if (is_escaped(c)) {
    append_hex(out, "\\x", static_cast<unsigned>(c), "", 2);
  } else {
    out.append(text.substr(start, pos - start));
  }
}

std::size_t EscapeStyle::append(std::string& out, std::string_view text, std::size_t room) const {
  const std::size_t start = out.size();
  // Cannot wrap below zero: a form that overshoots `room` is taken back before this runs again.
  const auto left = [&] { return room - (out.size() - start); };
  std::size_t pos = 0;
  while (pos < text.size() && left() > 0) {
    // A run of bytes that stand for themselves goes in one piece.
    std::size_t run = pos;
    const std::size_t run_end = pos + std::min(left(), text.size() - pos);
    while (run < run_end && m_plain[static_cast<unsigned char>(text[run])]) {
      ++run;
    }
    if (run > pos) {
      out.append(text.substr(pos, run - pos));
      pos = run;
      continue;
    }
    const std::size_t before = out.size();
    std::size_t next = pos;
    append_character(out, text, next);
    // A form's length is known only once written, so an overshoot is undone whole and `pos` stays
    // on that character.
    if (out.size() - start > room) {
      out.resize(before);
      break;
    }
    pos = next;
  }
  return pos;
}

std::string EscapeStyle::operator()(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  append(out, text);
  return out;
}

void append_shown(std::string& out, std::string_view text, const EscapeStyle& style) {
  const std::size_t start = out.size();
  if (style.append(out, text, k_max_shown_bytes) == text.size()) {
    return;
  }
  // Cut short of the bound by the room of the mark.
  const std::string mark = "...(" + std::to_string(text.size()) + " bytes)";
  // Starts over, since the first attempt may have filled the mark's space: for 49132 bytes the
  // mark takes 16, leaving 1008 for text.
  out.resize(start);
  style.append(out, text, k_max_shown_bytes - mark.size());
  out.append(mark);
}

} // namespace corvane
