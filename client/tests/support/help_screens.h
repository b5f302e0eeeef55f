/*
 * Holds the expected text of the top-level help and of each subcommand's help as compile-time
 * string views over raw literals. The text begins right after the opening parenthesis and ends
 * with the newline before the closing one, so spaces, blank lines and that last newline all count
 * in an exact comparison.
 */
#pragma once

#include <string_view>

// The help screens as users see them when the program is called
// "corvane-client".
namespace corvane::support {

inline constexpr std::string_view k_top_help = R"(Usage: corvane-client [OPTIONS] <COMMAND>

Commands:
  process  process changes from server
  list     list all banned IPs
  unban    unban ips
  ban      ban ips
  help     Print this message or the help of the given subcommand(s)

Options:
  -c, --config <config>  [default: /opt/corvane/config.toml]
  -h, --help             Print help
)";

// The empty default shown for --jail is part of the text; --time and --info show none.
inline constexpr std::string_view k_ban_help = R"(ban ips

Usage: corvane-client ban [OPTIONS] <IP>...

Arguments:
  <IP>...

Options:
  -j, --jail <jail>  [default: ]
  -t, --time <time>
  -i, --info <info>
  -h, --help         Print help
)";

inline constexpr std::string_view k_unban_help = R"(unban ips

Usage: corvane-client unban <IP>...

Arguments:
  <IP>...

Options:
  -h, --help  Print help
)";

inline constexpr std::string_view k_process_help = R"(process changes from server

Usage: corvane-client process

Options:
  -h, --help  Print help
)";

inline constexpr std::string_view k_list_help = R"(list all banned IPs

Usage: corvane-client list

Options:
  -h, --help  Print help
)";

inline constexpr std::string_view k_help_help =
    R"(Print this message or the help of the given subcommand(s)

Usage: corvane-client help [COMMAND]...

Arguments:
  [COMMAND]...  Print help for the subcommand(s)
)";

} // namespace corvane::support
