/*
 * expand_template replaces placeholders with the given values and returns either the whole
 * expanded text or the first error it meets.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::enforce {

// Placeholder name to value; names compare byte for byte.
using TemplateValues = std::map<std::string, std::string, std::less<>>;

struct FormatSpec {
  enum class Align { Unspecified, Left, Right, Center, SignAware };
  char32_t fill = U' ';
  Align align = Align::Unspecified;
  char sign = 0; // 0, '+', '-' or ' '
  bool alternate = false;
  std::optional<std::uint64_t> width;
  bool thousands = false;
  // Counts the characters kept of a value: 0 keeps none, and without a precision all are kept.
  std::optional<std::uint64_t> precision;
  std::optional<char> type;
};

struct TemplateError {
  enum class Kind { Invalid, KeyError, TypeError };
  Kind kind = Kind::Invalid;
  std::string message;

  // "KeyError(Invalid key: host)".
  std::string text() const;
};

std::expected<std::string, TemplateError> expand_template(std::string_view text, const TemplateValues& values);

} // namespace corvane::enforce
