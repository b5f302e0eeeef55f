#pragma once

#include <string_view>

namespace corvane::transport {

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

} // namespace corvane::transport
