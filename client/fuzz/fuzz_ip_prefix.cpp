// An address that parses must read back from its text form to the same value;
// any other text is refused with the text in the form it is shown in.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/escape.h"
#include "net/ip_prefix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = corvane::net::parse_ip_prefix(text);
  if (!parsed) {
    if (parsed.error().message != "invalid address: " + corvane::shown(text)) {
      std::abort();
    }
    return 0;
  }
  const auto again = corvane::net::parse_ip_prefix(parsed->to_string());
  if (!again || *again != *parsed || again->to_string() != parsed->to_string()) {
    std::abort();
  }
  return 0;
}
