// The checks of an action's values from the server: what passes is safe to
// fill into a command, and what is shown of any value, or of a refusal, is
// one line that cannot drive a terminal.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/escape.h"
#include "core/utf8.h"
#include "net/ip_prefix.h"
#include "ops/action_check.h"

namespace {

using namespace corvane;

// Valid UTF-8 without C0 controls but the tab, DEL, C1 controls or
// characters that show nothing of their own.
bool shows_safely(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = utf8::decode_next(text, pos);
    const bool invisible =
        std::ranges::any_of(k_invisible, [c](const auto& range) { return c >= range.first && c <= range.second; });
    if (utf8::is_stray_byte(c) || (c < 0x20 && c != U'\t') || (c >= 0x7F && c <= 0x9F) || invisible) {
      return false;
    }
  }
  return true;
}

bool fit_for_a_command(std::string_view value) {
  return value.size() <= ops::k_max_value_bytes && !value.starts_with('-') &&
         value.find_first_of(std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                                              "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f",
                                              33)) == std::string_view::npos;
}

} // namespace

// The first byte picks the rule and where `ip` ends; the rest is `ip`, then
// `jail`.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto rule = data[0] & 1 ? ops::IpRule::Address : ops::IpRule::AsReceived;
  const std::size_t split = std::min<std::size_t>(data[0] >> 1, rest.size());
  const api::ActionView action{1, "ban", rest.substr(0, split), rest.substr(split)};

  const std::string shown = escaped_for_display(rest);
  if (!shows_safely(shown) || (shows_safely(rest) && shown != rest)) {
    std::abort();
  }

  const auto checked = ops::check_action(action, rule);
  if (!checked) {
    if (!shows_safely(checked.error().message)) {
      std::abort();
    }
    return 0;
  }
  if (!fit_for_a_command(action.ip) || !fit_for_a_command(action.jail) || checked->jail != action.jail) {
    std::abort();
  }
  if (rule == ops::IpRule::AsReceived) {
    if (checked->ip != action.ip) {
      std::abort();
    }
    return 0;
  }
  // The canonical text reads back as itself.
  const auto again = net::parse_ip_prefix(checked->ip);
  if (!again || again->canonical_text() != checked->ip) {
    std::abort();
  }
  // A ban takes the same, but for every address.
  const auto banned = ops::check_action(action, ops::IpRule::AddressToBan);
  if (banned ? *banned != *checked : again->canonical().prefix != 0) {
    std::abort();
  }
  return 0;
}
