// A template and two values separated by NUL bytes. Every failure has a known
// kind, and a template without braces expands to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "enforce/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = input.find('\0');
  const std::string_view text = input.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? std::string_view{} : input.substr(first + 1);
  const auto second = rest.find('\0');
  corvane::enforce::TemplateValues values{
      {"ip", std::string(rest.substr(0, second))},
      {"jail", std::string(second == std::string_view::npos ? std::string_view{} : rest.substr(second + 1))}};
  const auto expanded = corvane::enforce::expand_template(text, values);
  if (text.find_first_of("{}") == std::string_view::npos && (!expanded || *expanded != text)) {
    std::abort();
  }
  if (!expanded && expanded.error().text().find('(') == std::string::npos) {
    std::abort();
  }
  return 0;
}
