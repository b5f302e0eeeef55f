/*
 * Holds the pending actions as one JSON array behind a mutex. Text from outside first passes
 * parse(), which checks each action; the constructor and confirm() then read ids without checking
 * again. The serialized array is built on demand by to_json() and dropped by confirm() and add()
 * when they change the list, so both must hold the lock while they touch either.
 */
#include "action_store.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace corvane::testserver {
namespace {

constexpr Member k_action_members[] = {{"id", Kind::Integer, true},
                                       {"action", Kind::String, true},
                                       {"ip", Kind::String, true},
                                       {"jail", Kind::String, true}};

// The array form lists the same fields in the same order.
std::optional<std::string> check_action(const Json& action) {
  if (!action.is_array()) {
    return check_object(action, k_action_members);
  }
  if (action.size() != std::size(k_action_members)) {
    return "an array action needs exactly 4 values";
  }
  for (std::size_t index = 0; index < action.size(); ++index) {
    if (auto problem = check_value(action[index], k_action_members[index])) {
      return problem;
    }
  }
  return std::nullopt;
}

std::int64_t id_of(const Json& action) {
  // at() and get() throw on a wrong shape, so the action must have passed check_action() or come
  // from add().
  return (action.is_array() ? action.at(0) : action.at("id")).get<std::int64_t>();
}

} // namespace

std::expected<Json, std::string> ActionStore::parse(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  Json actions = Json::parse(text, nullptr, false);
  if (actions.is_discarded()) {
    return std::unexpected("not valid JSON");
  }
  if (!actions.is_array()) {
    return std::unexpected("not a JSON array");
  }
  for (std::size_t index = 0; index < actions.size(); ++index) {
    if (auto problem = check_action(actions[index])) {
      return std::unexpected("action " + std::to_string(index) + ": " + *problem);
    }
  }
  return actions;
}

ActionStore::ActionStore(Json actions) : m_actions(std::move(actions)) {
  std::int64_t highest = 0;
  for (const auto& action : m_actions) {
    highest = std::max(highest, id_of(action));
  }
  // Ids 3 and 7 make 8 the next one; an empty list starts at 1. If the highest id is already the
  // int64 maximum, m_next_id stays empty and add() refuses.
  if (highest < std::numeric_limits<std::int64_t>::max()) {
    m_next_id = highest + 1;
  }
}

std::string ActionStore::to_json() const {
  const std::lock_guard lock(m_mutex);
  if (!m_text) {
    m_text = dump(m_actions);
  }
  return *m_text;
}

void ActionStore::confirm(const std::vector<std::int64_t>& ids) {
  const std::unordered_set<std::int64_t> done(ids.begin(), ids.end());
  const std::lock_guard lock(m_mutex);
  if (std::erase_if(m_actions.get_ref<Json::array_t&>(),
                    [&](const Json& action) { return done.contains(id_of(action)); }) > 0) {
    m_text.reset();
  }
}

std::optional<Json> ActionStore::add(std::string_view action, std::string ip, std::string jail) {
  const std::lock_guard lock(m_mutex);
  if (!m_next_id) {
    return std::nullopt;
  }
  const std::int64_t id = *m_next_id;
  // Advanced before the append and never lowered, so a confirmed id is not used again. The int64
  // maximum itself is still handed out once.
  m_next_id = id < std::numeric_limits<std::int64_t>::max() ? std::optional(id + 1) : std::nullopt;
  Json entry = {{"id", id}, {"action", action}, {"ip", std::move(ip)}, {"jail", std::move(jail)}};
  m_actions.push_back(entry);
  m_text.reset();
  return entry;
}

} // namespace corvane::testserver
