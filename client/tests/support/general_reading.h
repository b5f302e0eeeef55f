#pragma once

// What a general JSON parser makes of an answer to "/changes", as the
// reference for the program's own reader: header-only, so that the fuzz
// harness, built without the test support library, shares it.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/action_reader.h"
#include "api/wire.h"

namespace corvane::support {

struct GeneralReading {
  // The actions, or nothing where the text is no list of actions.
  std::optional<std::vector<api::Action>> actions;
  // Where the program's reader refuses on purpose what the general parser
  // takes: a byte-order mark before the value, or arrays and objects nested
  // deeper than 128 levels.
  bool beyond_the_readers_bounds = false;
};

inline GeneralReading general_reading(std::string_view text) {
  GeneralReading reading;
  reading.beyond_the_readers_bounds = text.starts_with("\xEF\xBB\xBF");
  // The parser takes a NUL byte for the end of the text, so "[]\0x" would
  // pass; JSON has no place for one outside a string, nor inside as such.
  if (text.find('\0') != std::string_view::npos) {
    return reading;
  }
  // A DOM keeps the last of two equal keys: the callback sees them all. At
  // depth 1 an element object starts, at depth 2 stand its keys.
  unsigned seen = 0;
  bool repeated = false;
  const nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) && depth >= static_cast<int>(api::k_max_depth)) {
      reading.beyond_the_readers_bounds = true;
    }
    if (event == Event::object_start && depth == 1) {
      seen = 0;
    }
    if (event == Event::key && depth == 2) {
      for (unsigned i = 0; i < api::k_action_fields.size(); ++i) {
        if (parsed.get_ref<const std::string&>() == api::k_action_fields[i]) {
          repeated = repeated || (seen & (1U << i)) != 0;
          seen |= 1U << i;
        }
      }
    }
    return true;
  };
  const auto document = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (document.is_discarded() || !document.is_array() || repeated) {
    return reading;
  }
  std::vector<api::Action> actions;
  for (const auto& element : document) {
    const bool is_list = element.is_array() && element.size() == 4;
    if (!is_list && !element.is_object()) {
      return reading;
    }
    const auto field = [&](std::size_t index) {
      return is_list ? element[index] : element.value(std::string(api::k_action_fields[index]), nlohmann::json());
    };
    const auto id = field(0);
    const auto action = field(1);
    const auto ip = field(2);
    const auto jail = field(3);
    const bool id_fits =
        id.is_number_integer() &&
        !(id.is_number_unsigned() &&
          id.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!id_fits || !action.is_string() || !ip.is_string() || !jail.is_string()) {
      return reading;
    }
    actions.push_back(
        {id.get<std::int64_t>(), action.get<std::string>(), ip.get<std::string>(), jail.get<std::string>()});
  }
  reading.actions = std::move(actions);
  return reading;
}

} // namespace corvane::support
