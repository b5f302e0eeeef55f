#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::testserver {

// Keeps members in the order they were read or added, so answers show each
// action as {"id","action","ip","jail"}.
using Json = nlohmann::ordered_json;

// Compact JSON text; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string dump(const Json& value);

enum class Kind { Integer, String, StringOrNull, IntegerArray, VersionOrNull };

struct Member {
  std::string_view key;
  Kind kind;
  bool required;
};

// Checks that `value` is an object whose listed members have the listed
// kinds (integers are signed 64-bit). Members not listed are allowed. Gives
// the first problem found, or nothing.
std::optional<std::string> check_object(const Json& value, std::span<const Member> members);

// Checks the value of one member that is present.
std::optional<std::string> check_value(const Json& value, const Member& member);

} // namespace corvane::testserver
