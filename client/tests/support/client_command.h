#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

namespace corvane::support {

// A program and its arguments.
struct CommandLine {
  std::string program;
  std::vector<std::string> arguments;
};

// The command line that starts the client at `client_path` with `arguments`:
// as it is, or behind the words of CORVANE_CLIENT_WRAPPER when that is set
// (split at blanks, no quoting; the first word may be a program name looked
// up in PATH), e.g. "valgrind --error-exitcode=99 --leak-check=full".
CommandLine client_command(const std::string& client_path, std::vector<std::string> arguments);

// run_child for client_command(client_path, arguments).
ChildResult run_client(const std::string& client_path, std::vector<std::string> arguments,
                       const ChildOptions& options = {});

} // namespace corvane::support
