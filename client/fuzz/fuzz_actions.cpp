// The action reader against a general JSON parser: it must take exactly what
// the general parser takes as a list of actions (but for the byte-order mark
// and the nesting bound it refuses on purpose) and read the same actions, and
// a list must give the same actions each time it is read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/action_reader.h"
#include "api/wire.h"
#include "support/general_reading.h"

namespace {

using corvane::api::Action;

corvane::api::ActionVisitor copying_into(std::vector<Action>& copies) {
  return [&copies](const corvane::api::ActionView& action) {
    copies.push_back({action.id, std::string(action.action), std::string(action.ip), std::string(action.jail)});
    return true;
  };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<Action> read;
  const bool taken = corvane::api::read_actions(body, copying_into(read)).has_value();
  const auto general = corvane::support::general_reading(body);
  if (taken ? general.actions != read : general.actions && !general.beyond_the_readers_bounds) {
    std::abort();
  }
  const auto list = corvane::api::ActionList::read(std::string(body));
  if (list.has_value() != taken) {
    std::abort();
  }
  if (list) {
    std::vector<Action> again;
    list->for_each(copying_into(again));
    if (list->size() != read.size() || again != read) {
      std::abort();
    }
  }
  return 0;
}
