#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "core/error.h"

namespace corvane {

// The largest file the program reads: configuration and PEM files are a few
// kilobytes; anything near this size is the wrong file.
inline constexpr std::size_t k_max_file_size = std::size_t{4} << 20;

// Reads a whole regular file (symbolic links followed) of at most `max_size`
// bytes into memory. The error is the system's description of the failure
// (os_error_text), so callers can show or drop the cause: a directory is
// EISDIR, a FIFO, device or socket EINVAL, a larger file EFBIG.
std::expected<std::string, Error> read_file(const std::string& path, std::size_t max_size = k_max_file_size);

} // namespace corvane
