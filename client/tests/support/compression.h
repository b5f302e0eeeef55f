#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::support {

// `data` in gzip format.
std::string gzip(std::string_view data);

// `count` zero bytes in gzip format, made without holding them: a few
// kilobytes that inflate to as much as one likes.
std::string gzip_zeros(std::size_t count);

} // namespace corvane::support
