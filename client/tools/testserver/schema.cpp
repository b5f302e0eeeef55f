/*
 * Checks JSON values against tables of expected members and gives back a problem text, or nothing
 * when they fit. check_object() walks the table and hands each member found to check_value(),
 * which tests its kind; a version goes back through check_object() with its own table. Members
 * outside the table are ignored.
 */
#include "schema.h"

#include <cstdint>
#include <limits>

namespace corvane::testserver {
namespace {

bool is_int64(const Json& value) {
  // The library keeps non-negative integers as unsigned, so 9223372036854775808 counts as an
  // integer but would wrap when read as int64. It is refused here, while -1 passes. A number such
  // as 1.0 is a float and is refused too.
  return value.is_number_integer() &&
         !(value.is_number_unsigned() &&
           value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

bool is_version(const Json& value) {
  static constexpr Member k_version[] = {
      {"major", Kind::Integer, true}, {"minor", Kind::Integer, true}, {"patch", Kind::Integer, true}};
  // The inner problem text is dropped; the caller names only the outer member.
  return !check_object(value, k_version);
}

bool has_kind(const Json& value, Kind kind) {
  switch (kind) {
  case Kind::Integer:
    return is_int64(value);
  case Kind::String:
    return value.is_string();
  case Kind::StringOrNull:
    return value.is_string() || value.is_null();
  case Kind::IntegerArray:
    if (!value.is_array()) {
      return false;
    }
    // An empty array passes.
    for (const auto& element : value) {
      if (!is_int64(element)) {
        return false;
      }
    }
    return true;
  case Kind::VersionOrNull:
    return value.is_null() || is_version(value);
  }
  return false;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
  case Kind::Integer:
    return "a 64-bit integer";
  case Kind::String:
    return "a string";
  case Kind::StringOrNull:
    return "a string or null";
  case Kind::IntegerArray:
    return "an array of 64-bit integers";
  case Kind::VersionOrNull:
    return "a version object or null";
  }
  return "";
}

} // namespace

// Writes compact text. Invalid UTF-8 is replaced instead of making dump() throw, which matters for
// request bodies written to the log.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<std::string> check_object(const Json& value, std::span<const Member> members) {
  if (!value.is_object()) {
    return "not a JSON object";
  }
  for (const auto& member : members) {
    const auto found = value.find(member.key);
    if (found == value.end()) {
      // Only absence is excused for an optional member. If it is present, even as null, it must
      // fit its kind.
      if (member.required) {
        return "missing \"" + std::string(member.key) + "\"";
      }
    } else if (auto problem = check_value(*found, member)) {
      return problem;
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_value(const Json& value, const Member& member) {
  if (has_kind(value, member.kind)) {
    return std::nullopt;
  }
  return "\"" + std::string(member.key) + "\" is not " + std::string(kind_name(member.kind));
}

} // namespace corvane::testserver
