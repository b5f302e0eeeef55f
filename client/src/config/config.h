#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::config {

// One local command: `program` is used as configured, each entry of `args`
// is an argument template.
struct Fail2BanCommand {
  std::string program;
  std::vector<std::string> args;

  bool operator==(const Fail2BanCommand&) const = default;
};

struct FailToBanCommands {
  Fail2BanCommand ban_command;
  Fail2BanCommand unban_command;
  Fail2BanCommand unban_all_command;

  // The commands used when the file has no `fail2ban_commands` table.
  static FailToBanCommands defaults();

  bool operator==(const FailToBanCommands&) const = default;
};

struct Config {
  std::string client_bundle;
  std::string ca_certs;
  std::string address;
  FailToBanCommands fail2ban_commands = FailToBanCommands::defaults();

  bool operator==(const Config&) const = default;
};

// Fails with the whole text to report on standard error, without the final
// "\n" that the caller adds: "Could not read config file `{path}`", or
// "Unable to load data from config file `{path}` {description}".
std::expected<Config, Error> load_config(const std::string& path);

// The same for a file's content already in memory; `path` only names it in
// the report.
std::expected<Config, Error> load_config_text(std::string_view content, const std::string& path);

} // namespace corvane::config
