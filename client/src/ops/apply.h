#pragma once

#include <cstdint>
#include <vector>

#include "api/action_reader.h"
#include "config/config.h"
#include "enforce/command_runner.h"

namespace corvane::ops {

// What applying a list came to: the run status and the ids to confirm.
struct Applied {
  int status;
  std::vector<std::int64_t> handled;
};

// Applies the actions in order through `runner`, reporting each that runs
// nothing and a failure that ends the run, and drops the list, which holds
// the whole answer.
Applied apply_actions(const config::Fail2BanCommands& commands, api::ActionList actions,
                      enforce::CommandRunner& runner);

} // namespace corvane::ops
