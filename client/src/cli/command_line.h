#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/exit_status.h"
#include "core/output.h"
#include "net/ip_prefix.h"
#include "time/zoned_date_time.h"

namespace corvane::cli {

// The values that arguments are read into.
using net::IpPrefix;
using time::ZonedDateTime;

inline constexpr std::string_view k_default_config_path = "/opt/corvane/config.toml";

struct Process {
  bool operator==(const Process&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Unban {
  std::vector<IpPrefix> ips;

  bool operator==(const Unban&) const = default;
};
struct Ban {
  std::vector<IpPrefix> ips;
  std::string jail;
  std::optional<ZonedDateTime> time;
  std::optional<std::string> info;

  bool operator==(const Ban&) const = default;
};
// Any other word in the command position, with the raw arguments after it.
struct Other {
  std::string word;
  std::vector<std::string> arguments;

  bool operator==(const Other&) const = default;
};

using CliCommand = std::variant<Process, List, Unban, Ban, Other>;

struct CliArgs {
  std::string config;
  CliCommand command;

  bool operator==(const CliArgs&) const = default;
};

// How the command line answers itself instead of running: help on request
// (standard output, status 0), help as an error or a usage error (standard
// error, status 2).
struct CliExit {
  std::string text;
  Stream stream = Stream::Err;
  int status = k_exit_usage;

  // Help asked for is information; any other answer ends the run unfinished.
  Level level() const { return status == k_exit_success ? Level::Info : Level::Failure; }
};

// The arguments as the system passes them, the program's name first. Gives
// the parsed command line, or the help screen or usage error to write and
// the status to end with.
std::expected<CliArgs, CliExit> parse_command_line(std::span<const std::string> arguments);

} // namespace corvane::cli
