#include "time/zoned_date_time.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/time_zone.h"

namespace corvane::time {
namespace {

using support::ScopedTimeZone;

ZonedDateTime at(std::int64_t year, int month, int day, int hour, int minute, int second, std::int32_t offset) {
  return ZonedDateTime{year, month, day, hour, minute, second, 0, offset};
}

TEST(ExpireTime, TakesTheOffsetOfTheLocalZoneAtThatTime) {
  const struct {
    std::string zone;
    std::string text;
    ZonedDateTime expected;
  } cases[] = {
      {"Europe/Berlin", "2024-05-01 13:45:00", at(2024, 5, 1, 13, 45, 0, 7200)},
      {"Europe/Berlin", "2024-01-15 08:00:00", at(2024, 1, 15, 8, 0, 0, 3600)},
      // Right before and after the spring gap and the autumn repeated hour.
      {"Europe/Berlin", "2024-03-31 01:59:59", at(2024, 3, 31, 1, 59, 59, 3600)},
      {"Europe/Berlin", "2024-03-31 03:00:00", at(2024, 3, 31, 3, 0, 0, 7200)},
      {"Europe/Berlin", "2024-10-27 01:59:59", at(2024, 10, 27, 1, 59, 59, 7200)},
      {"Europe/Berlin", "2024-10-27 03:00:00", at(2024, 10, 27, 3, 0, 0, 3600)},
      {"America/New_York", "2024-05-01 13:45:00", at(2024, 5, 1, 13, 45, 0, -14400)},
      {"Asia/Kolkata", "2024-05-01 13:45:00", at(2024, 5, 1, 13, 45, 0, 19800)},
      {"UTC", "2024-05-01 13:45:00", at(2024, 5, 1, 13, 45, 0, 0)},
      {"UTC", "2024-02-29 23:59:59", at(2024, 2, 29, 23, 59, 59, 0)},
      {"UTC", "2000-02-29 00:00:00", at(2000, 2, 29, 0, 0, 0, 0)},
      {"UTC", "9999-12-31 23:59:59", at(9999, 12, 31, 23, 59, 59, 0)},
      // Fewer digits are read as well.
      {"UTC", "2024-5-1 9:5:7", at(2024, 5, 1, 9, 5, 7, 0)},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    const auto time = parse_expire_time(c.text);
    ASSERT_TRUE(time.has_value()) << c.zone << " " << c.text << ": " << time.error().message;
    EXPECT_EQ(*time, c.expected) << c.zone << " " << c.text << " offset " << time->offset;
  }
}

TEST(ExpireTime, RejectsTimesTheZoneSkipsOrRepeats) {
  const struct {
    std::string zone;
    std::string text;
  } cases[] = {
      {"Europe/Berlin", "2024-03-31 02:00:00"},    {"Europe/Berlin", "2024-03-31 02:30:00"},
      {"Europe/Berlin", "2024-03-31 02:59:59"},    {"Europe/Berlin", "2024-10-27 02:00:00"},
      {"Europe/Berlin", "2024-10-27 02:30:00"},    {"Europe/Berlin", "2024-10-27 02:59:59"},
      {"America/New_York", "2024-03-10 02:30:00"}, {"America/New_York", "2024-11-03 01:30:00"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    const auto time = parse_expire_time(c.text);
    ASSERT_FALSE(time.has_value()) << c.zone << " " << c.text << " gave offset " << time->offset;
    EXPECT_EQ(time.error().message, "datetime not valid format") << c.zone << " " << c.text;
  }
}

TEST(ExpireTime, NamesWhyATextDoesNotFitTheFormat) {
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"2024-05-01T13:45:00", "input contains invalid characters"},
      {"2024/05/01 13:45:00", "input contains invalid characters"},
      {"2024-05-01  13:45:00", "input contains invalid characters"},
      {" 2024-05-01 13:45:00", "input contains invalid characters"},
      {"24-05-01 13:45:00", "input contains invalid characters"},
      {"+2024-05-01 13:45:00", "input contains invalid characters"},
      {"2024-05-01 13:45:xx", "input contains invalid characters"},
      {"tomorrow", "input contains invalid characters"},
      {"", "premature end of input"},
      {"2024", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01 13:45", "premature end of input"},
      {"2024-05-01 13:45:", "premature end of input"},
      {"2024-05-01 13:45:00Z", "trailing input"},
      {"2024-05-01 13:45:00 ", "trailing input"},
      {"2024-05-01 13:45:000", "trailing input"},
      {"2024-05-01 13:45:00.5", "trailing input"},
      {"2024-13-01 00:00:00x", "trailing input"},
      {"2024-13-01 00:00:00", "input is out of range"},
      {"2024-00-10 00:00:00", "input is out of range"},
      {"2024-05-00 00:00:00", "input is out of range"},
      {"2024-04-31 00:00:00", "input is out of range"},
      {"2024-02-30 10:00:00", "input is out of range"},
      {"2023-02-29 10:00:00", "input is out of range"},
      {"1900-02-29 10:00:00", "input is out of range"},
      {"2024-05-01 24:00:00", "input is out of range"},
      {"2024-05-01 13:60:00", "input is out of range"},
      {"2024-12-31 23:59:60", "input is out of range"},
  };
  ScopedTimeZone zone("UTC");
  for (const auto& c : cases) {
    const auto time = parse_expire_time(c.text);
    ASSERT_FALSE(time.has_value()) << c.text;
    EXPECT_EQ(time.error().message, "datetime not valid format: " + c.reason) << c.text;
  }
}

TEST(Rfc3339, WritesWallClockWithOffset) {
  struct Case {
    ZonedDateTime time;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {{.year = 2024, .month = 5, .day = 1, .hour = 13, .minute = 45}, "2024-05-01T13:45:00Z"},
      {{.year = 2024, .month = 5, .day = 1, .hour = 13, .minute = 45, .offset = 7200}, "2024-05-01T13:45:00+02:00"},
      {{.year = 2024, .month = 1, .day = 2, .hour = 3, .minute = 4, .second = 5, .offset = -12600},
       "2024-01-02T03:04:05-03:30"},
      {{.year = 2024, .month = 1, .day = 1, .offset = 50400}, "2024-01-01T00:00:00+14:00"},
      // Offsets with seconds (historic local mean times) go to the nearest minute.
      {{.year = 1890, .month = 1, .day = 1, .offset = 3208}, "1890-01-01T00:00:00+00:53"},
      {{.year = 1890, .month = 1, .day = 1, .offset = 3210}, "1890-01-01T00:00:00+00:54"},
      {{.year = 1890, .month = 1, .day = 1, .offset = -3209}, "1890-01-01T00:00:00-00:53"},
      {{.year = 1890, .month = 1, .day = 1, .offset = -3210}, "1890-01-01T00:00:00-00:54"},
      {{.year = 1890, .month = 1, .day = 1, .offset = -29}, "1890-01-01T00:00:00Z"},
      {{.year = 1890, .month = 1, .day = 1, .offset = 30}, "1890-01-01T00:00:00+00:01"},
      // Years outside 0..9999 carry a sign and at least four digits.
      {{.year = 0, .month = 1, .day = 1}, "0000-01-01T00:00:00Z"},
      {{.year = 9999, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 59}, "9999-12-31T23:59:59Z"},
      {{.year = 10000, .month = 1, .day = 1}, "+10000-01-01T00:00:00Z"},
      {{.year = -1, .month = 1, .day = 1}, "-0001-01-01T00:00:00Z"},
      {{.year = -12345, .month = 1, .day = 1}, "-12345-01-01T00:00:00Z"},
      {{.year = 7, .month = 1, .day = 1}, "0007-01-01T00:00:00Z"},
      // Fractions in the shortest of 3, 6 or 9 digits.
      {{.year = 2024, .month = 5, .day = 1, .nanosecond = 500'000'000}, "2024-05-01T00:00:00.500Z"},
      {{.year = 2024, .month = 5, .day = 1, .nanosecond = 1'000}, "2024-05-01T00:00:00.000001Z"},
      {{.year = 2024, .month = 5, .day = 1, .nanosecond = 123'456'000}, "2024-05-01T00:00:00.123456Z"},
      {{.year = 2024, .month = 5, .day = 1, .nanosecond = 1}, "2024-05-01T00:00:00.000000001Z"},
      {{.year = 2024, .month = 5, .day = 1, .nanosecond = 999'999'999, .offset = 3600},
       "2024-05-01T00:00:00.999999999+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_rfc3339(c.time), c.text);
  }
}

} // namespace
} // namespace corvane::time
