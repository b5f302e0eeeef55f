#include "enforce/command_runner.h"

// Placeholder until the command runner lands.
namespace corvane::enforce {

std::expected<void, Error> CommandRunner::run_command(const config::Fail2BanCommand&,
                                                      const TemplateValues&) const {
  return std::unexpected(Error{"not built yet"});
}

} // namespace corvane::enforce
