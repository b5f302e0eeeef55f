#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

// Text from outside (the server) as it may be shown on a terminal or in the
// journal: it can neither start a line of its own nor drive the terminal.
// Line feed and carriage return become "\n" and "\r"; every other C0 control
// but the tab, DEL and the C1 controls U+0080..U+009F become "\u{1b}" and the
// like; a byte that is not part of well-formed UTF-8 becomes "\x{9b}" and the
// like. Everything else, backslashes, quotes and non-ASCII letters included,
// stays byte for byte.
std::string escaped_for_display(std::string_view text);

// Appends escaped_for_display(text) to `out`; text with nothing to escape,
// the usual case, is appended as it is after one quick scan.
void append_escaped_for_display(std::string& out, std::string_view text);

// The same in pieces: each time `out` holds `piece_size` bytes or more it is
// handed to `flush`, which empties it. So a text of any size is shown through
// a buffer of a few times `piece_size` bytes at most (an escape takes up to
// six bytes for one).
void append_escaped_for_display(std::string& out, std::string_view text, std::size_t piece_size,
                                const std::function<void(std::string&)>& flush);

} // namespace corvane
