#pragma once

#include <string>

#include "config/config.h"
#include "support/child_process.h"

namespace corvane::support {

// The configuration as the TOML text the client reads, with the
// `fail2ban_commands` table written out in full.
std::string config_toml(const config::Config& config);

// Writes config_toml(config) to `name` in `dir` and returns the file's path.
std::string write_config(const ScratchDir& dir, const config::Config& config, const std::string& name = "config.toml");

} // namespace corvane::support
