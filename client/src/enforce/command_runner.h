#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "enforce/template.h"

namespace corvane::enforce {

// The arguments of `command` with `values` filled in, every template
// expanded; fails with the text that run_command reports for a template
// fault.
std::expected<std::vector<std::string>, Error> expand_arguments(const config::CommandTemplate& command,
                                                                const TemplateValues& values);

// The line that announces a call, without its line end: "Running command",
// the program and each argument, shown as text from outside.
std::string announcement(std::string_view program, std::span<const std::string> arguments);

// Runs one configured local command: expands its argument templates,
// announces it on standard output, starts it and judges its exit status.
// The error's message is what the caller prints after its own words.
class CommandRunner {
public:
  std::expected<void, Error> run_command(const config::CommandTemplate& command, const TemplateValues& values) const;

  // The same for arguments already expanded.
  std::expected<void, Error> run_arguments(const std::string& program, const std::vector<std::string>& arguments) const;
};

} // namespace corvane::enforce
