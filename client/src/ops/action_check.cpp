/*
 * Decides whether an action from the server may reach a local command, and in what form. Length is
 * judged first, then the rows of a rule table, and the first rule a value breaks gives the
 * message, so one error names one fault. Only values that pass are read as an address, and the
 * command then gets the address's canonical text instead of the server's.
 */
#include "ops/action_check.h"

#include <algorithm>
#include <string_view>

#include "core/escape.h"
#include "net/ip_prefix.h"

namespace corvane::ops {
namespace {

bool starts_with_dash(std::string_view value) { return value.starts_with('-'); }

bool holds_control(std::string_view value) {
  // The cast matters where char is signed: byte 0xC3 of a UTF-8 letter would be -61, below 0x20,
  // and count as a control character.
  return std::ranges::any_of(value, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

struct ValueRule {
  bool (*breaks)(std::string_view);
  std::string_view reason;
};

constexpr ValueRule k_value_rules[] = {
    {starts_with_dash, "starts with \"-\""},
    {holds_control, "holds a control character"},
};

std::string quoted(std::string_view value) { return "\"" + shown(value) + "\""; }

std::string too_long(std::string_view name, std::string_view value) {
  return std::string(name) + " is longer than " + std::to_string(k_max_value_bytes) + " bytes (" +
         std::to_string(value.size()) + ")";
}

// Why `value`, named `name`, may not reach a command; empty when it may.
std::string refusal(std::string_view name, std::string_view value) {
  // Too long a value is not shown: the line stays short whatever was sent.
  if (value.size() > k_max_value_bytes) {
    return too_long(name, value);
  }
  for (const auto& rule : k_value_rules) {
    if (rule.breaks(value)) {
      return std::string(name) + " " + quoted(value) + " " + std::string(rule.reason);
    }
  }
  return {};
}

} // namespace

std::expected<void, Error> check_action_name(std::string_view name) {
  // The bound counts bytes and is inclusive: 255 pass, 256 are refused.
  if (name.size() > k_max_value_bytes) {
    return std::unexpected(Error{too_long("action", name)});
  }
  return {};
}

std::expected<ActionValues, Error> check_action(const api::ActionView& action, IpRule rule) {
  // `ip` comes before `jail`, so when both are bad the error names `ip`. An empty `jail` breaks no
  // rule and passes.
  for (const auto& [name, value] :
       {std::pair<std::string_view, std::string_view>{"ip", action.ip}, {"jail", action.jail}}) {
    if (auto reason = refusal(name, value); !reason.empty()) {
      return std::unexpected(Error{std::move(reason)});
    }
  }
  // Returns before the parse, so here an `ip` that is no address is accepted.
  if (rule == IpRule::AsReceived) {
    return ActionValues{std::string(action.ip), std::string(action.jail)};
  }
  const auto address = net::parse_ip_prefix(action.ip);
  if (!address) {
    return std::unexpected(Error{"ip " + quoted(action.ip) + " is not an address or network"});
  }
  // Judged on the canonical form, since that is what the command would receive.
  if (rule == IpRule::AddressToBan && address->canonical().prefix == 0) {
    return std::unexpected(Error{"ip " + quoted(action.ip) + " is every address, which fail2ban cannot ban"});
  }
  return ActionValues{address->canonical_text(), std::string(action.jail)};
}

} // namespace corvane::ops
