#pragma once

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

} // namespace corvane
