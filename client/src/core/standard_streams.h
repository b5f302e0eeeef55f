#pragma once

#include <expected>

#include "core/error.h"

namespace corvane {

// Gives each closed standard stream (descriptor 0, 1 or 2) /dev/null, opened
// read-only. Called before the program opens anything: a closed number is
// the next one that open, socket or pipe hands out, so lines meant for the
// stream would go into the server's connection or a file, and a command
// would get that connection as its own stream. Read-only, a write to a
// closed standard output or error still fails, as on a closed descriptor
// (status 101); standard input reads as empty. Fails with the system's
// description of why /dev/null cannot be opened.
std::expected<void, Error> fill_closed_standard_streams();

} // namespace corvane
