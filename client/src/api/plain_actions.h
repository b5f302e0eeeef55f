#pragma once

#include <string_view>

#include "api/wire.h"

namespace corvane::api {

// Reads the list of actions quickly when it has the plain form that servers
// write: a JSON array of objects (or of four-value arrays) whose strings are
// printable ASCII without escapes, whose ids are integers, and whose other
// members hold strings, numbers, true, false or null. Hands each action to
// `visit`, its texts pointing into `body`, and gives true once the whole text
// was read. Gives false for any other text, valid or not, which the full
// reader then takes, possibly after some actions were visited; and false when
// `visit` asked to stop. What it visits is exactly what the full reader
// visits for the same text.
bool read_plain_actions(std::string_view body, const ActionVisitor& visit);

} // namespace corvane::api
