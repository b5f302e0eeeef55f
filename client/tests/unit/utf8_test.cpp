#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(Utf8, DecodesWellFormedTextAndEachStrayByteAlone) {
  const struct {
    std::string text;
    std::u32string decoded;
    bool valid;
  } cases[] = {
      {"a\x7f", U"a\x7f", true},
      {"\xc2\x80\xdf\xbf", U"\x80\x7ff", true},
      {"\xe0\xa0\x80\xef\xbf\xbf", U"\x800\xffff", true},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", U"\x10000\x10ffff", true},
      // Overlong forms, a surrogate, beyond U+10FFFF, a lone continuation
      // byte, a sequence cut short: each byte stands alone.
      {"\xc0\x80", U"\xdcc0\xdc80", false},
      {"\xe0\x9f\xbf", U"\xdce0\xdc9f\xdcbf", false},
      {"\xed\xa0\x80", U"\xdced\xdca0\xdc80", false},
      {"\xf4\x90\x80\x80", U"\xdcf4\xdc90\xdc80\xdc80", false},
      {"\x80z", U"\xdc80z", false},
      {"\xe6\x97z", U"\xdce6\xdc97z", false},
  };
  for (const auto& c : cases) {
    std::u32string decoded;
    std::string encoded;
    for (std::size_t pos = 0; pos < c.text.size();) {
      const char32_t next = utf8::decode_next(c.text, pos);
      decoded += next;
      encoded += utf8::encode(next);
    }
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_EQ(utf8::decode(c.text), c.decoded);
    EXPECT_EQ(utf8::count(c.text), c.decoded.size());
    EXPECT_EQ(encoded, c.text) << "encoding gives back every byte";
    EXPECT_EQ(utf8::is_valid(c.text), c.valid);
  }
}

} // namespace
} // namespace corvane
