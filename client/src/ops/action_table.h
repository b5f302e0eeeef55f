#pragma once

#include "api/action_reader.h"

namespace corvane::ops {

// Writes the actions as the table that `list` prints, under its heading.
void write_action_table(const api::ActionList& actions);

} // namespace corvane::ops
