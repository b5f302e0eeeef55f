#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::net {

// An IPv4 or IPv6 address with a prefix length, exactly as written: bits
// beyond the prefix are not masked.
struct IpPrefix {
  bool is_v6 = false;
  // Network byte order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix = 32;

  // "1.2.3.4/32", "2001:db8::1/128", "::ffff:1.2.3.4/128" (RFC 5952).
  std::string to_string() const;

  // The same prefix with the bits beyond it cleared: 10.0.0.0/8 for 10.1.2.3/8.
  IpPrefix network() const;

  // The prefix a local command is given: the network, or for an
  // IPv4-mapped one within the mapped range the IPv4 prefix it maps.
  IpPrefix canonical() const;

  // Its text as fail2ban is given it: a single host (/32, /128) as the bare
  // address, a network as its network address and length (10.0.0.0/8 for
  // 10.1.2.3/8), an IPv4-mapped host or network as the IPv4 one it maps
  // (1.2.3.4 for ::ffff:1.2.3.4, 1.2.3.0/24 for ::ffff:1.2.3.0/120). An IPv6
  // host is written as this system's inet_ntop writes it, as fail2ban lists
  // it (::1.2.3.4 for the IPv4-compatible ::102:304), and an IPv6 network in
  // RFC 5952's form (::102:300/120): fail2ban 1.1 cannot read a network
  // written with a dotted tail, and lists it dotted all the same. An unban
  // that names a ban any other way than as listed lifts nothing, or every
  // ban inside the network it names.
  std::string canonical_text() const;

  bool operator==(const IpPrefix&) const = default;
};

// Fails with "invalid address: {text}", the text shown as text from outside.
std::expected<IpPrefix, Error> parse_ip_prefix(std::string_view text);

} // namespace corvane::net
