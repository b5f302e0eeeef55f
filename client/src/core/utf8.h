#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::utf8 {

// A byte that does not begin a well-formed UTF-8 sequence decodes to
// U+DC80..U+DCFF, a lone surrogate that well-formed UTF-8 never yields, and
// encodes back to that same byte. So a stray byte counts as one character
// and passes through unchanged instead of being rejected or replaced.
inline constexpr char32_t k_stray_byte_base = 0xDC00;

constexpr bool is_stray_byte(char32_t c) { return c >= k_stray_byte_base + 0x80 && c <= k_stray_byte_base + 0xFF; }

// Decodes the character at `pos` and moves `pos` past it. Overlong forms,
// surrogates and code points beyond U+10FFFF are not well formed.
char32_t decode_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c`; a stray byte as that byte.
void append(std::string& out, char32_t c);

// The UTF-8 form of `c`; a stray byte as that byte.
std::string encode(char32_t c);

// The characters of the whole text, each stray byte one of them.
std::u32string decode(std::string_view text);

// How many characters the text holds, each stray byte one of them.
std::size_t count(std::string_view text);

// Whether the whole text is well-formed UTF-8.
bool is_valid(std::string_view text);

} // namespace corvane::utf8
