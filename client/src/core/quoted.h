#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "core/escape.h"

namespace corvane {

// A value as a message quotes it: in double quotes, with the characters that
// would break the quoting or the line, or hide text, escaped, and cut at the
// bound of a shown value.
inline constexpr EscapeStyle k_quoted_style{
    {{U'"', "\\\""}, {U'\\', "\\\\"}, {U'\t', "\\t"}, {U'\n', "\\n"}, {U'\r', "\\r"}},
    EscapeStyle::Controls::Unprintable,
    EscapeStyle::Form::Braced};

inline std::string quoted(std::string_view text) { return "\"" + shown(text, k_quoted_style) + "\""; }

// `text` as one word that a POSIX shell reads back as `text`: as it is when
// it holds only ASCII letters, digits and "@%+:,./_-", so that a plain path
// reads as a path, else in single quotes, each quote written '\''. Nothing
// inside single quotes is expanded, so a pasted word runs nothing. Whether
// the word can be shown at all (a control character, a path cut at the bound
// of a shown value) is the caller's to judge.
inline std::string shell_word(std::string_view text) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+:,./_-").find(c) != std::string_view::npos;
  };
  if (!text.empty() && std::ranges::all_of(text, plain)) {
    return std::string(text);
  }
  std::string word = "'";
  for (const char c : text) {
    word += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
  }
  return word + "'";
}

} // namespace corvane
