#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "api/action_reader.h"
#include "core/error.h"

namespace corvane::ops {

// What an action's `ip` must hold.
enum class IpRule {
  // An address or network as the command line reads them; the command gets
  // its canonical text.
  Address,
  // The same, but not every address: fail2ban keeps a ban of 0.0.0.0/0 or
  // ::/0 as the single address 0.0.0.0 or ::, and blocks nothing else.
  AddressToBan,
  // Any value that passes the checks of every value, given as received.
  AsReceived,
};

// The longest `ip` or `jail` taken from the server.
inline constexpr std::size_t k_max_value_bytes = 255;

// The values an action fills into its command's templates.
struct ActionValues {
  std::string ip;
  std::string jail;

  bool operator==(const ActionValues&) const = default;
};

// Checks an action's name before it is looked up or shown: a name longer
// than k_max_value_bytes is refused like an over-long value, with its length
// and without its text.
std::expected<void, Error> check_action_name(std::string_view name);

// Checks an action's values before anything runs for it. Neither `ip` nor
// `jail` may be longer than k_max_value_bytes, start with "-" (the local
// program would take it for an option) or hold a control character
// (U+0000..U+001F, U+007F). Fails with the reason, which names the value and
// shows it escaped for display: `ip "--all" starts with "-"`.
std::expected<ActionValues, Error> check_action(const api::ActionView& action, IpRule rule);

} // namespace corvane::ops
