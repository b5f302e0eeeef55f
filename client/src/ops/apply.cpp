#include "ops/apply.h"

#include <algorithm>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/escape.h"
#include "core/exit_status.h"
#include "core/output.h"
#include "ops/action_check.h"
#include "ops/batch.h"

namespace corvane::ops {
namespace {

// The server's action names, compared byte for byte, the command each runs
// and what its `ip` must hold.
struct ActionCommand {
  std::string_view name;
  config::CommandTemplate config::Fail2BanCommands::*command;
  IpRule ip_rule;
};

constexpr ActionCommand k_action_commands[] = {
    {"ban", &config::Fail2BanCommands::ban_command, IpRule::AddressToBan},
    {"unban", &config::Fail2BanCommands::unban_command, IpRule::Address},
    {"unban-all", &config::Fail2BanCommands::unban_all_command, IpRule::AsReceived},
};

const ActionCommand* command_for(std::string_view action) {
  const auto* found = std::ranges::find(k_action_commands, action, &ActionCommand::name);
  return found == std::end(k_action_commands) ? nullptr : found;
}

// Runs what waits, then reports an action that runs nothing, refused or of
// an unknown name, and confirms it all the same: no later run could do
// better, and the actions behind it must not wait for ever.
std::expected<void, Error> pass(Batcher& batcher, std::int64_t id, const std::string& line) {
  CORVANE_TRY(batcher.flush());
  write_line(Stream::Err, Level::Warning, line);
  return batcher.pass(id);
}

std::expected<void, Error> refuse(Batcher& batcher, std::int64_t id, const Error& reason) {
  return pass(batcher, id, "Refused action " + std::to_string(id) + ": " + reason.message);
}

std::expected<void, Error> apply_action(Batcher& batcher, const config::Fail2BanCommands& commands,
                                        const api::ActionView& action) {
  if (const auto name = check_action_name(action.action); !name) {
    return refuse(batcher, action.id, name.error());
  }
  const auto* selected = command_for(action.action);
  if (selected == nullptr) {
    return pass(batcher, action.id, "Unknown action name " + shown(action.action) + " ");
  }
  auto checked = check_action(action, selected->ip_rule);
  if (!checked) {
    return refuse(batcher, action.id, checked.error());
  }
  return batcher.add(commands.*selected->command, action.id,
                     {{"ip", std::move(checked->ip)}, {"jail", std::move(checked->jail)}});
}

} // namespace

// Actions that run wait in the batcher until the next one cannot join them;
// one that runs nothing runs what waits first, so the lines come in the
// order of the actions.
Applied apply_actions(const config::Fail2BanCommands& commands, api::ActionList actions,
                      enforce::CommandRunner& runner) {
  Batcher batcher(runner, actions.size());
  std::expected<void, Error> ran;
  actions.for_each([&](const api::ActionView& action) {
    ran = apply_action(batcher, commands, action);
    return ran.has_value();
  });
  if (ran) {
    ran = batcher.flush();
  }
  if (!ran) {
    write_line(Stream::Err, Level::Failure, "Unable to run previous command. Error: " + ran.error().message);
  }
  return {ran ? k_exit_success : k_exit_failure, std::move(batcher).take_handled()};
}

} // namespace corvane::ops
