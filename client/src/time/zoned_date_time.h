#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::time {

// A wall-clock date and time in the local zone, with the UTC offset in
// effect there at that moment.
struct ZonedDateTime {
  std::int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  // Seconds east of UTC, +7200 for UTC+02:00.
  std::int32_t offset = 0;

  bool operator==(const ZonedDateTime&) const = default;
};

// Reads "%Y-%m-%d %H:%M:%S" as local wall-clock time. Fails with
// "datetime not valid format: {reason}" for a text that does not fit, and
// with "datetime not valid format" for a time the zone skips or repeats.
std::expected<ZonedDateTime, Error> parse_expire_time(std::string_view text);

// RFC 3339 with the wall-clock values and their offset: the form the server
// is sent, "2024-12-24T18:00:00+01:00".
std::string to_rfc3339(const ZonedDateTime& time);

} // namespace corvane::time
