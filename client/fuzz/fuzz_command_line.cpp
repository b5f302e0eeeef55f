// Bytes split at NUL into arguments. The parser either gives arguments or
// answers with a whole text, on the stream and with the status that go
// together, in which no argument can drive a terminal: no control character
// but the line feeds of its layout and a tab, no C1 control.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"

namespace {

bool is_displayable(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F || c1) {
      return false;
    }
  }
  return true;
}

} // namespace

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
    if (!(help_requested || usage_error) || answer.text.empty() || answer.text.back() != '\n' ||
        !is_displayable(answer.text)) {
      std::abort();
    }
    return 0;
  }
  return 0;
}
