/*
 * Turns bytes into characters and back so that text, well formed or not, survives decoding and
 * re-encoding byte for byte. decode_next does all the checking; decode, count and is_valid loop
 * over it, and append reverses it. The only state between calls is the caller's `pos`, which moves
 * by at least one each time, so those loops end.
 */
#include "core/utf8.h"

namespace corvane::utf8 {

// `pos` must be below text.size(): the lead byte is read unchecked.
char32_t decode_next(std::string_view text, std::size_t& pos) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte_at(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // Length, payload bits of the lead byte, and the range of the second byte
  // (narrower after E0, ED, F0, F4 to exclude overlong forms, surrogates
  // and code points beyond U+10FFFF).
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  }
  // Length 0 means the byte cannot lead: a continuation byte, C0, C1 or F5 and up.
  if (length == 0 || text.size() - pos < length) {
    ++pos;
    return k_stray_byte_base + lead;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte_at(pos + i);
    if (next < low || next > high) {
      // Skips the lead alone, so the bytes after it are decoded afresh: C3 41 gives U+DCC3, then
      // "A".
      ++pos;
      return k_stray_byte_base + lead;
    }
    // E2 82 AC builds 0x2, 0x82, then 0x20AC.
    value = (value << 6) | (next & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  pos += length;
  return value;
}

void append(std::string& out, char32_t c) {
  // Tested first, or the three-byte branch would take U+DC80..U+DCFF.
  if (is_stray_byte(c)) {
    out += static_cast<char>(c - k_stray_byte_base);
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode(char32_t c) {
  std::string out;
  append(out, c);
  return out;
}

std::u32string decode(std::string_view text) {
  std::u32string characters;
  for (std::size_t pos = 0; pos < text.size();) {
    characters += decode_next(text, pos);
  }
  return characters;
}

std::size_t count(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size(); ++characters) {
    decode_next(text, pos);
  }
  return characters;
}

bool is_valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // An encoded surrogate cannot pass as valid: ED B2 80 fails at B2, above 9F, and yields stray
    // bytes.
    if (is_stray_byte(decode_next(text, pos))) {
      return false;
    }
  }
  return true;
}

} // namespace corvane::utf8
