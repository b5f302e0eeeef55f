#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/action_reader.h"
#include "api/wire.h"
#include "core/error.h"

namespace corvane::support {

inline api::Action copy_of(const api::ActionView& action) {
  return {action.id, std::string(action.action), std::string(action.ip), std::string(action.jail)};
}

// Copies of the actions of a list, which keep their texts.
std::vector<api::Action> actions_of(const api::ActionList& list);

// Reads `body` as a list and copies its actions.
std::expected<std::vector<api::Action>, Error> read_actions(std::string_view body);

// Copies of what one of the readers visits in `body`, or nothing where it
// fails: visited_by(api::read_actions, body).
template <class Read>
std::optional<std::vector<api::Action>> visited_by(Read read, std::string_view body) {
  std::vector<api::Action> actions;
  const bool whole = static_cast<bool>(read(body, [&actions](const api::ActionView& action) {
    actions.push_back(copy_of(action));
    return true;
  }));
  return whole ? std::optional(std::move(actions)) : std::nullopt;
}

} // namespace corvane::support
