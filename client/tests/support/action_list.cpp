/*
 * Turns the views that an action list hands out into actions that own their strings, so a test can
 * keep them after the list read from the body is gone.
 */
#include "support/action_list.h"

namespace corvane::support {

std::vector<api::Action> actions_of(const api::ActionList& list) {
  std::vector<api::Action> actions;
  list.for_each([&actions](const api::ActionView& action) {
    actions.push_back(copy_of(action));
    return true;
  });
  return actions;
}

std::expected<std::vector<api::Action>, Error> read_actions(std::string_view body) {
  const auto list = api::ActionList::read(std::string(body));
  if (!list) {
    return std::unexpected(list.error());
  }
  return actions_of(*list);
}

} // namespace corvane::support
