// The action reader against a general JSON parser: whatever it accepts must be
// an array of that many elements to the general parser too. The fast reader
// for plain lists must visit exactly what the full reader visits, and a list
// must give the same actions each time it is read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/plain_actions.h"
#include "api/wire.h"

namespace {

using Copy = std::tuple<std::int64_t, std::string, std::string, std::string>;

corvane::api::ActionVisitor copying_into(std::vector<Copy>& copies) {
  return [&copies](const corvane::api::ActionView& action) {
    copies.emplace_back(action.id, action.action, action.ip, action.jail);
    return true;
  };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<Copy> plain;
  if (corvane::api::read_plain_actions(body, copying_into(plain))) {
    std::vector<Copy> full;
    if (!corvane::api::read_actions_fully(body, copying_into(full)) || full != plain) {
      std::abort();
    }
  }
  const auto list = corvane::api::ActionList::read(std::string(body));
  if (!list) {
    return 0;
  }
  std::vector<Copy> first;
  std::vector<Copy> again;
  list->for_each(copying_into(first));
  list->for_each(copying_into(again));
  if (first.size() != list->size() || again != first) {
    std::abort();
  }
  const auto document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_array() || document.size() != list->size()) {
    std::abort();
  }
  return 0;
}
