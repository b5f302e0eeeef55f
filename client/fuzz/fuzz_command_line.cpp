// Bytes split at NUL into arguments. The parser either gives arguments or
// answers with a whole text, on the stream and with the status that go together.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments{"corvane-client"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) {
    arguments.push_back(current);
  }
  const auto parsed = corvane::cli::parse_command_line(arguments);
  if (!parsed) {
    const auto& answer = parsed.error();
    const bool help_requested = answer.status == 0 && answer.stream == corvane::Stream::Out;
    const bool usage_error = answer.status == 2 && answer.stream == corvane::Stream::Err;
    if (!(help_requested || usage_error) || answer.text.empty() || answer.text.back() != '\n') {
      std::abort();
    }
    return 0;
  }
  return 0;
}
