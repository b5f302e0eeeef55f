#include "cli/ip_prefix.h"

// Placeholder until the command line lands.
namespace corvane::cli {

std::string IpPrefix::to_string() const { return {}; }
std::expected<IpPrefix, std::string> parse_ip_prefix(std::string_view text) {
  return std::unexpected("invalid address: " + std::string(text));
}

} // namespace corvane::cli
