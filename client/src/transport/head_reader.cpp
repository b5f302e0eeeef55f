#include "transport/head_reader.h"

#include <algorithm>
#include <cctype>

namespace corvane::transport {
namespace {

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower,
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

} // namespace

std::string_view without_blanks(std::string_view value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) {
    value.remove_prefix(1);
  }
  while (!value.empty() && blank(value.back())) {
    value.remove_suffix(1);
  }
  return value;
}

std::string_view FinalHead::location() const {
  return locations.empty() ? std::string_view{} : without_blanks(locations.back());
}

constexpr std::size_t k_max_codings = 4;

Codings FinalHead::codings() const {
  std::size_t count = 0;
  bool chunked = false;
  bool other = false;
  for (std::string_view value : transfer_codings) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const auto coding = without_blanks(value.substr(0, comma));
      value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
      if (coding.empty()) {
        continue;
      }
      if (chunked || ++count > k_max_codings) {
        return Codings::Broken;
      }
      chunked = equals_ignoring_case(coding, "chunked");
      other = other || !chunked;
    }
  }
  return other ? Codings::Other : Codings::ChunkedOnly;
}

std::string* FinalHead::keep(std::string_view name, std::string_view value) {
  auto* values = equals_ignoring_case(name, "location")            ? &locations
                 : equals_ignoring_case(name, "transfer-encoding") ? &transfer_codings
                                                                   : nullptr;
  return values != nullptr ? &values->emplace_back(without_blanks(value)) : nullptr;
}

} // namespace corvane::transport
