#pragma once

#include <expected>

#include "config/config.h"
#include "core/error.h"
#include "enforce/template.h"

namespace corvane::enforce {

// Runs one configured local command: expands its argument templates,
// announces it on standard output, starts it and judges its exit status.
// The error's message is what the caller prints after its own words.
class CommandRunner {
public:
  std::expected<void, Error> run_command(const config::Fail2BanCommand& command,
                                         const TemplateValues& values) const;
};

} // namespace corvane::enforce
