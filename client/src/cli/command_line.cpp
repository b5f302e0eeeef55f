#include "cli/command_line.h"

namespace corvane::cli {

std::expected<CliArgs, CliExit> parse_command_line(std::span<const std::string>) {
  return std::unexpected(CliExit{"command line not built yet\n", Stream::Err, 2});
}

} // namespace corvane::cli
