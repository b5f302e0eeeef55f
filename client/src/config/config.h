#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {

// One local command: `program` is used as configured, each entry of `args`
// is an argument template.
struct CommandTemplate {
  std::string program;
  std::vector<std::string> args;
  // At most this many consecutive actions share one call, their addresses
  // in place of the one argument `{ip}`; 1, one call per action, unless the
  // table sets `batch`.
  std::size_t batch = 1;

  // The argument a shared call fills with its addresses: the one that is
  // exactly `{ip}`; nothing when there is none or more than one.
  std::optional<std::size_t> address_slot() const;

  bool operator==(const CommandTemplate&) const = default;
};

// The bounds of `batch`: a call's announcement stays under 4 KiB, which
// holds some 1,000 of the shortest addresses at most.
inline constexpr std::size_t k_max_batch = 1000;

struct Fail2BanCommands {
  CommandTemplate ban_command;
  CommandTemplate unban_command;
  CommandTemplate unban_all_command;

  // The commands used when the file has no `fail2ban_commands` table.
  static Fail2BanCommands defaults();

  bool operator==(const Fail2BanCommands&) const = default;
};

struct Config {
  std::string client_bundle;
  std::string ca_certs;
  std::string address;
  Fail2BanCommands fail2ban_commands = Fail2BanCommands::defaults();

  bool operator==(const Config&) const = default;
};

// Why a configuration text holds no configuration.
struct ConfigError {
  enum class Kind {
    // Not well-formed UTF-8: not text at all.
    NotText,
    // Not TOML, or TOML that does not hold a configuration.
    Invalid,
  };
  Kind kind = Kind::Invalid;
  // For Invalid: the problem and the place in the text that shows it, over
  // several lines.
  std::string description;
};

// Reads a configuration file's content. The file itself is opened and its
// failures are worded by the operations, which read it.
std::expected<Config, ConfigError> read_config(std::string_view content);

} // namespace corvane::config
