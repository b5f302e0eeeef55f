#pragma once

#include <string_view>

namespace corvane {

enum class Stream { Out, Err };

// Writes one line and its "\n" straight to the stream's file descriptor, so
// the line is complete before the next step (child processes share these
// descriptors and must not overtake it). A failed write is a fatal internal
// error: a report goes to standard error when that can still be written, and
// the process ends with status 101.
void write_line(Stream stream, std::string_view line);

// Writes text as it is (a help screen, a block of lines built in one piece).
void write_text(Stream stream, std::string_view text);

} // namespace corvane
