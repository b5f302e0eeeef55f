/*
 * Builds one list of words, the wrapper's first and then the client with its arguments, and splits
 * off the first as the program to run.
 */
#include "support/client_command.h"

#include <cstdlib>
#include <sstream>
#include <utility>

namespace corvane::support {

CommandLine client_command(const std::string& client_path, std::vector<std::string> arguments) {
  std::vector<std::string> words;
  // A blank value adds no words and so acts like an unset one. With "valgrind -q", the program is
  // valgrind and its arguments are -q, the client's path and the client's own arguments.
  if (const char* wrapper = std::getenv("CORVANE_CLIENT_WRAPPER"); wrapper != nullptr) {
    std::istringstream stream(wrapper);
    for (std::string word; stream >> word;) {
      words.push_back(std::move(word));
    }
  }
  words.push_back(client_path);
  words.insert(words.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  std::string program = std::move(words.front());
  words.erase(words.begin());
  return {std::move(program), std::move(words)};
}

ChildResult run_client(const std::string& client_path, std::vector<std::string> arguments,
                       const ChildOptions& options) {
  const auto command = client_command(client_path, std::move(arguments));
  return run_child(command.program, command.arguments, options);
}

} // namespace corvane::support
