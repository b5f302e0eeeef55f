// Any file content gives a configuration or one report of the two known forms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto config = corvane::config::load_config_text(content, "fuzz.toml");
  if (!config) {
    const auto& message = config.error().message;
    if (message != "Could not read config file `fuzz.toml`" &&
        !message.starts_with("Unable to load data from config file `fuzz.toml` ")) {
      std::abort();
    }
    if (message.starts_with("Unable") && message.back() != '\n') {
      std::abort();
    }
  }
  return 0;
}
