/*
 * Writes a configuration out as TOML text by joining strings, so a test can start from a Config
 * value and give the client a file.
 */
#include "support/config_file.h"

namespace corvane::support {
namespace {

// Escapes quotes and backslashes only, so the text must hold no line break or other control
// character, which TOML does not allow in such a string.
std::string quoted(const std::string& text) {
  std::string result = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      result += '\\';
    }
    result += c;
  }
  return result + "\"";
}

std::string command_table(const std::string& name, const config::CommandTemplate& command) {
  std::string args;
  for (const auto& argument : command.args) {
    args += (args.empty() ? "" : ", ") + quoted(argument);
  }
  // The key is written only for a batch other than 1.
  const std::string batch = command.batch == 1 ? "" : "batch = " + std::to_string(command.batch) + "\n";
  return "\n[fail2ban_commands." + name + "]\nprogram = " + quoted(command.program) + "\nargs = [" + args + "]\n" +
         batch;
}

} // namespace

std::string config_toml(const config::Config& config) {
  const auto& commands = config.fail2ban_commands;
  // The plain keys have to come first: after a table header, TOML would count them as part of that
  // table.
  return "client_bundle = " + quoted(config.client_bundle) + "\nca_certs = " + quoted(config.ca_certs) +
         "\naddress = " + quoted(config.address) + "\n" + command_table("ban_command", commands.ban_command) +
         command_table("unban_command", commands.unban_command) +
         command_table("unban_all_command", commands.unban_all_command);
}

std::string write_config(const ScratchDir& dir, const config::Config& config, const std::string& name) {
  return dir.write(name, config_toml(config));
}

} // namespace corvane::support
