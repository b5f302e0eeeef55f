#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>

#include "api/wire.h"
#include "core/error.h"

namespace corvane::api {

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
