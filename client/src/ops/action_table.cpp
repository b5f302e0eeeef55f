#include "ops/action_table.h"

#include <cstddef>
#include <string>

#include "core/escape.h"
#include "core/output.h"

namespace corvane::ops {

void write_action_table(const api::ActionList& actions) {
  // Written in pieces of about k_table_piece bytes from the actions as they
  // are read again. The values are the server's: shown escaped and cut at
  // their bound, none can start a line, drive the terminal or make a row
  // longer than three bounds. A tab stays; it only shifts the columns of its
  // row.
  constexpr std::size_t k_table_piece = std::size_t{64} << 10;
  std::string piece;
  piece.reserve(k_table_piece + 4 * k_max_shown_bytes);
  piece.append("Pending actions\nAction\tIP\t\tJail\n");
  actions.for_each([&](const api::ActionView& action) {
    append_shown(piece, action.action);
    piece.push_back('\t');
    append_shown(piece, action.ip);
    piece.push_back('\t');
    append_shown(piece, action.jail);
    piece.push_back('\n');
    if (piece.size() >= k_table_piece) {
      write_text(Stream::Out, Level::Info, piece);
      piece.clear();
    }
    return true;
  });
  write_text(Stream::Out, Level::Info, piece);
}

} // namespace corvane::ops
