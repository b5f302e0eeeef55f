#pragma once

#include <string>
#include <string_view>

namespace corvane {

enum class Stream { Out, Err };

// What a line is to whoever reads the log, as its writer knows it: a line
// that ends the run unfinished (a failure, a usage error, help shown as an
// error), a line about an action that the run refuses or does not know while
// it goes on, or anything else (progress, results, help asked for). In the
// journal these are the priorities err, warning and info.
enum class Level { Failure, Warning, Info };

// Writes one line and its "\n" straight to the stream's file descriptor, so
// the line is complete before the next step (child processes share these
// descriptors and must not overtake it). A failed write is a fatal internal
// error: a report goes to standard error when that can still be written, and
// the process ends with status 101.
//
// Where the stream is the journal, each line written to it starts with its
// level's prefix ("<3>", "<4>", "<6>"), which journald takes off as the
// line's priority, so no text in a line can set one; anywhere else the text
// is written as it is.
void write_line(Stream stream, Level level, std::string_view line);

// Writes text as it is (a help screen, a block of lines built in one piece),
// under journald with the level at the start of each of its lines.
void write_text(Stream stream, Level level, std::string_view text);

// Whether `fd` is the stream that JOURNAL_STREAM's value names: systemd sets
// it to "DEVICE:INODE" of the journal stream it connects to a service's
// standard output or error. Empty or malformed names no stream.
bool is_journal_stream(int fd, std::string_view journal_stream);

// The text with the level's prefix at the start of each of its lines; no
// text, no line.
std::string with_level(std::string_view text, Level level);

} // namespace corvane
