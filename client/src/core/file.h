#pragma once

#include <expected>
#include <string>

#include "core/error.h"

namespace corvane {

// Reads a whole file into memory. The error is the system's description of
// the failure (os_error_text), so callers can show or drop the cause.
std::expected<std::string, Error> read_file(const std::string& path);

} // namespace corvane
