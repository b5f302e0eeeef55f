#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "api/wire.h"

namespace corvane::api {

// Reads the list of actions quickly when it has the plain form that servers
// write: a JSON array of objects (or of four-value arrays) whose strings are
// printable ASCII without escapes, whose ids are integers, and whose other
// members hold strings, numbers, true, false or null. Gives nothing for any
// other text, valid or not, which the full reader then takes; what it gives
// is exactly what the full reader gives for the same text.
std::optional<std::vector<Action>> read_plain_actions(std::string_view body);

} // namespace corvane::api
