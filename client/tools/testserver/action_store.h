#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema.h"

namespace corvane::testserver {

// The pending actions, in the order in which they are handed out. Shared by
// the server's worker threads.
class ActionStore {
public:
  // Reads a JSON array of actions: {"id","action","ip","jail"} objects
  // (64-bit integer id, string fields), whose other members are kept, or
  // arrays of the same four values. Each is served as it was given.
  static std::expected<Json, std::string> parse(std::string_view text);

  // `actions` as given by parse().
  explicit ActionStore(Json actions);

  // The pending actions as one JSON array text, kept until they change so a
  // long list is not written anew for every fetch.
  std::string to_json() const;

  // Removes every action whose id is listed; unknown ids are ignored.
  void confirm(const std::vector<std::int64_t>& ids);

  // Appends an action with the next unused id (one above the highest id ever
  // held) and gives it back; nothing when the ids are exhausted.
  std::optional<Json> add(std::string_view action, std::string ip, std::string jail);

private:
  mutable std::mutex m_mutex;
  Json m_actions;
  mutable std::optional<std::string> m_text;
  std::optional<std::int64_t> m_next_id;
};

} // namespace corvane::testserver
