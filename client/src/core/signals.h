#pragma once

#include <expected>

#include "core/error.h"

namespace corvane {

// Sets the signal dispositions and the signal mask that a run relies on,
// whatever its parent left: SIGCHLD to its default, SIGPIPE and SIGXFSZ
// ignored, and no signal blocked. Called at the start, before anything runs a
// command; the commands inherit SIGCHLD's default, and the runner gives them
// SIGPIPE's and SIGXFSZ's and an empty mask. Fails with the system's description.
std::expected<void, Error> set_run_signals();

} // namespace corvane
