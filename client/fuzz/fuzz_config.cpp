// Any file content gives a configuration, or text that is no text, or a
// description of the problem that frames its place and ends its last line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto config = corvane::config::read_config(content);
  if (!config && config.error().kind == corvane::config::ConfigError::Kind::Invalid) {
    const auto& description = config.error().description;
    if (description.empty() || description.back() != '\n') {
      std::abort();
    }
  }
  return 0;
}
