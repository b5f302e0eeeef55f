// The action reader against a general JSON parser: whatever it accepts must be
// an array of that many elements to the general parser too. The fast reader
// for plain lists must give exactly what the full reader gives.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/plain_actions.h"
#include "api/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto plain = corvane::api::read_plain_actions(body)) {
    const auto full = corvane::api::parse_actions_fully(body);
    if (!full || *full != *plain) {
      std::abort();
    }
  }
  const auto actions = corvane::api::parse_actions(body);
  if (!actions) {
    return 0;
  }
  const auto document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_array() || document.size() != actions->size()) {
    std::abort();
  }
  return 0;
}
