#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace corvane::api {

// A pending action as an ActionList hands it out: its texts point into the
// list, or into the reader, and last only while the visitor runs.
struct ActionView {
  std::int64_t id = 0;
  std::string_view action;
  std::string_view ip;
  std::string_view jail;
};

// Gets each action in turn; gives false to stop.
using ActionVisitor = std::function<bool(const ActionView&)>;

// The answer to "/changes": checked whole when it is read, then handed out
// action by action from the body, which it keeps. So a list costs little
// more than its text, and no action is used unless the whole answer holds.
class ActionList {
public:
  // Reads a JSON array of actions, whole or not at all. The error says why,
  // for tests; users are only told that the body did not decode.
  static std::expected<ActionList, Error> read(std::string body);

  std::size_t size() const { return m_size; }

  // Visits the actions in the order of the array until `visit` gives false.
  void for_each(const ActionVisitor& visit) const;

private:
  ActionList(std::string body, std::size_t size) : m_body(std::move(body)), m_size(size) {}

  std::string m_body;
  std::size_t m_size;
};

// An action's members, in the order of its list form `[id, action, ip, jail]`.
inline constexpr std::array<std::string_view, 4> k_action_fields{"id", "action", "ip", "jail"};

// Open arrays and objects allowed at once. The list and its elements use two;
// the rest is for the values of members that are skipped.
inline constexpr std::size_t k_max_depth = 128;

// Reads the answer to "/changes", a JSON text (RFC 8259) that must be an
// array of actions, and hands each action to `visit` until it gives false.
// An action's texts point into `body` where they hold no escape, else into
// the reader; either way they last only while `visit` runs. Fails with the
// reason where the text is not such a list, possibly after some actions were
// visited; stopping early is no failure.
//
// Beside `body` it keeps only the decoded texts of the element at hand, so
// that no answer up to the body bound, valid or not, costs much more than its
// own size: a general parser keeps the raw text of the token being read, with
// all the blanks before it, and copies it into every error it reports.
std::expected<void, Error> read_actions(std::string_view body, const ActionVisitor& visit);

} // namespace corvane::api
