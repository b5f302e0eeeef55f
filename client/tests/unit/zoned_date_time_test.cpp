#include <gtest/gtest.h>

#include <string>

#include "cli/zoned_date_time.h"
#include "support/time_zone.h"

namespace corvane::cli {
namespace {

using testing::ScopedTimeZone;

ZonedDateTime at(std::int64_t year, int month, int day, int hour, int minute, int second,
                 std::int32_t offset) {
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
    ASSERT_TRUE(time.has_value()) << c.zone << " " << c.text << ": " << time.error();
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
    EXPECT_EQ(time.error(), "datetime not valid format") << c.zone << " " << c.text;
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
    EXPECT_EQ(time.error(), "datetime not valid format: " + c.reason) << c.text;
  }
}

} // namespace
} // namespace corvane::cli
