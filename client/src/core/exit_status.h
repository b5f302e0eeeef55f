#pragma once

namespace corvane {

// The exit statuses of a run, which scripts and systemd read.
// Finished: the work done, help asked for, or a command word that is none of
// the commands.
inline constexpr int k_exit_success = 0;
// A failure that was reported, or a local command that failed in `process`.
inline constexpr int k_exit_failure = 1;
// A usage error on the command line, or help shown for missing arguments.
inline constexpr int k_exit_usage = 2;
// A fatal internal error: no runtime, or standard output or error unwritable.
inline constexpr int k_exit_fatal = 101;

} // namespace corvane
