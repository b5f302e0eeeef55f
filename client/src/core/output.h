#pragma once

#include <string>
#include <string_view>

namespace corvane {

enum class Stream { Out, Err };

// Writes one line and its "\n" straight to the stream's file descriptor, so
// the line is complete before the next step (child processes share these
// descriptors and must not overtake it). A failed write is a fatal internal
// error: a report goes to standard error when that can still be written, and
// the process ends with status 101.
//
// Every line on standard error is a failure line. Where a stream is the
// journal, each failure line on it starts with journald's level prefix "<3>"
// (error), which journald takes off; anywhere else the text is written as
// it is.
void write_line(Stream stream, std::string_view line);

// Writes text as it is (a help screen, a block of lines built in one piece).
void write_text(Stream stream, std::string_view text);

// A failure line on either stream: on standard output, "Unknown status code".
void write_failure_line(Stream stream, std::string_view line);

// Whether `fd` is the stream that JOURNAL_STREAM's value names: systemd sets
// it to "DEVICE:INODE" of the journal stream it connects to a service's
// standard output or error. Empty or malformed names no stream.
bool is_journal_stream(int fd, std::string_view journal_stream);

// The text with "<3>" at the start of each of its lines.
std::string with_error_level(std::string_view text);

} // namespace corvane
