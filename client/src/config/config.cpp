#include "config/config.h"

namespace corvane::config {

FailToBanCommands FailToBanCommands::defaults() { return {}; }

std::expected<Config, ConfigError> load_config(const std::string& path) {
  return std::unexpected(ConfigError{"Could not read config file `" + path + "`"});
}

} // namespace corvane::config
