#include "net/ip_prefix.h"

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <charconv>
#include <cstring>
#include <optional>

#include "core/escape.h"

namespace corvane::net {
namespace {

constexpr unsigned k_v4_bits = 32;
constexpr unsigned k_v6_bits = 128;

// A decimal prefix length, digits only.
std::optional<std::uint8_t> parse_length(std::string_view text, unsigned max) {
  unsigned length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || length > max) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(length);
}

// inet_pton reads up to a NUL, so the text is copied and must not hold one.
bool parse_address(int family, std::string_view text, void* out) {
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  return ::inet_pton(family, std::string(text).c_str(), out) == 1;
}

// "/24" or "/255.255.255.0": a netmask counts only with contiguous leading ones.
std::optional<std::uint8_t> parse_v4_suffix(std::string_view text) {
  if (auto length = parse_length(text, k_v4_bits)) {
    return length;
  }
  std::array<std::uint8_t, 4> bytes{};
  if (!parse_address(AF_INET, text, bytes.data())) {
    return std::nullopt;
  }
  const auto mask = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
                    std::uint32_t{bytes[3]};
  const std::uint32_t host_bits = ~mask;
  if ((host_bits & (host_bits + 1)) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(std::popcount(mask));
}

constexpr std::array<std::uint8_t, 12> k_v4_mapped_head{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_v4_mapped(const std::array<std::uint8_t, 16>& bytes) {
  return std::memcmp(bytes.data(), k_v4_mapped_head.data(), k_v4_mapped_head.size()) == 0;
}

std::string format_v4(const std::uint8_t* bytes) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      text += '.';
    }
    text += std::to_string(bytes[i]);
  }
  return text;
}

// RFC 5952: lower-case hex without leading zeros, the first longest run of
// two or more zero groups as "::", and the IPv4-mapped range ::ffff:0:0/96
// with its last 32 bits in dotted decimal. glibc's inet_ntop also prints
// other addresses with dotted tails, so it is not used.
std::string format_v6(const std::array<std::uint8_t, 16>& bytes) {
  if (is_v4_mapped(bytes)) {
    return "::ffff:" + format_v4(bytes.data() + k_v4_mapped_head.size());
  }

  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = unsigned{bytes[2 * i]} << 8 | bytes[2 * i + 1];
  }
  std::size_t run_start = groups.size();
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) {
      ++end;
    }
    if (end - i > run_length) {
      run_start = i;
      run_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }

  std::string text;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == run_start) {
      text += "::";
      i += run_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') {
      text += ':';
    }
    char hex[8];
    const auto [end, error] = std::to_chars(hex, hex + sizeof hex, groups[i], 16);
    text.append(hex, end);
  }
  return text;
}

} // namespace

std::string IpPrefix::to_string() const {
  auto text = is_v6 ? format_v6(address) : format_v4(address.data());
  text += '/';
  text += std::to_string(prefix);
  return text;
}

IpPrefix IpPrefix::network() const {
  IpPrefix network = *this;
  const std::size_t bytes = is_v6 ? 16 : 4;
  for (std::size_t i = 0; i < bytes; ++i) {
    const unsigned kept = prefix >= 8 * (i + 1) ? 8 : prefix > 8 * i ? prefix - 8 * i : 0;
    network.address[i] &= static_cast<std::uint8_t>(0xFF00u >> kept);
  }
  return network;
}

IpPrefix IpPrefix::canonical() const {
  // An IPv4-mapped prefix that stays within the mapped range is the IPv4
  // prefix it maps: so fail2ban keeps it, and so the firewall blocks it.
  if (is_v6 && is_v4_mapped(address) && prefix >= k_v6_bits - k_v4_bits) {
    IpPrefix v4{false, {}, static_cast<std::uint8_t>(prefix - (k_v6_bits - k_v4_bits))};
    std::copy_n(address.begin() + k_v4_mapped_head.size(), 4, v4.address.begin());
    return v4.network();
  }
  return network();
}

std::string IpPrefix::canonical_text() const {
  const IpPrefix kept = canonical();
  if (!kept.is_v6) {
    return kept.prefix == k_v4_bits ? format_v4(kept.address.data()) : kept.to_string();
  }
  if (kept.prefix != k_v6_bits) {
    // fail2ban 1.1 reads a network only when its address has no dotted tail:
    // ::203.0.113.0/120 is a host name to it, which it bans as text and can
    // make no firewall rule for, while both releases read ::cb00:7100/120.
    return kept.to_string();
  }
  // A host as fail2ban lists it, through this system's inet_ntop: RFC 5952
  // but for an IPv4-compatible address (::192.0.2.7), whose last 32 bits it
  // writes dotted. Only that text finds the ban of a host.
  char buffer[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, kept.address.data(), buffer, sizeof buffer);
}

std::expected<IpPrefix, Error> parse_ip_prefix(std::string_view text) {
  // The whole text, in the one form of text from outside: the reason is
  // shown to the user.
  const auto invalid = [&] { return std::unexpected(Error{"invalid address: " + shown(text)}); };

  const auto slash = text.find('/');
  const auto address = text.substr(0, slash);
  const auto suffix = slash == std::string_view::npos ? std::optional<std::string_view>() : text.substr(slash + 1);
  if (suffix && suffix->find('/') != std::string_view::npos) {
    return invalid();
  }

  IpPrefix prefix;
  if (parse_address(AF_INET, address, prefix.address.data())) {
    const auto length = suffix ? parse_v4_suffix(*suffix) : std::uint8_t{k_v4_bits};
    if (!length) {
      return invalid();
    }
    prefix.prefix = *length;
    return prefix;
  }
  if (parse_address(AF_INET6, address, prefix.address.data())) {
    const auto length = suffix ? parse_length(*suffix, k_v6_bits) : std::uint8_t{k_v6_bits};
    if (!length) {
      return invalid();
    }
    prefix.is_v6 = true;
    prefix.prefix = *length;
    return prefix;
  }
  return invalid();
}

} // namespace corvane::net
