#include "time/zoned_date_time.h"

#include <array>
#include <charconv>
#include <ctime>
#include <optional>

namespace corvane::time {
namespace {

constexpr std::string_view k_not_valid = "datetime not valid format";

enum class Reason { InvalidCharacters, PrematureEnd, TrailingInput, OutOfRange };

constexpr std::string_view k_reason_texts[] = {
    "input contains invalid characters",
    "premature end of input",
    "trailing input",
    "input is out of range",
};

// One number of "%Y-%m-%d %H:%M:%S" and the character after it. The year
// takes exactly four digits, so "24-05-01" is not read as the year 24; the
// other numbers take one or two.
struct FormatNumber {
  std::size_t min_digits;
  std::size_t max_digits;
  char separator;
};

constexpr FormatNumber k_format[] = {
    {4, 4, '-'}, {1, 2, '-'}, {1, 2, ' '}, {1, 2, ':'}, {1, 2, ':'}, {1, 2, '\0'},
};

class Reader {
public:
  explicit Reader(std::string_view text) : m_rest(text) {}

  std::expected<int, Reason> number(std::size_t min_digits, std::size_t max_digits) {
    int value = 0;
    std::size_t digits = 0;
    while (digits < max_digits && digits < m_rest.size() && m_rest[digits] >= '0' && m_rest[digits] <= '9') {
      value = value * 10 + (m_rest[digits] - '0');
      ++digits;
    }
    if (digits < min_digits) {
      return std::unexpected(digits == m_rest.size() ? Reason::PrematureEnd : Reason::InvalidCharacters);
    }
    m_rest.remove_prefix(digits);
    return value;
  }

  std::expected<void, Reason> literal(char expected) {
    if (m_rest.empty()) {
      return std::unexpected(Reason::PrematureEnd);
    }
    if (m_rest.front() != expected) {
      return std::unexpected(Reason::InvalidCharacters);
    }
    m_rest.remove_prefix(1);
    return {};
  }

  bool at_end() const { return m_rest.empty(); }

private:
  std::string_view m_rest;
};

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(std::int64_t year, int month) {
  constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : k_days[month - 1];
}

std::expected<ZonedDateTime, Reason> read_fields(std::string_view text) {
  Reader reader(text);
  std::array<int, std::size(k_format)> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    CORVANE_TRY_ASSIGN(values[i], reader.number(k_format[i].min_digits, k_format[i].max_digits));
    if (k_format[i].separator != '\0') {
      CORVANE_TRY(reader.literal(k_format[i].separator));
    }
  }
  if (!reader.at_end()) {
    return std::unexpected(Reason::TrailingInput);
  }
  const ZonedDateTime time{.year = values[0],
                           .month = values[1],
                           .day = values[2],
                           .hour = values[3],
                           .minute = values[4],
                           .second = values[5]};
  // A leap second (":60") is out of range: the zone rules know none.
  if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > days_in_month(time.year, time.month) ||
      time.hour > 23 || time.minute > 59 || time.second > 59) {
    return std::unexpected(Reason::OutOfRange);
  }
  return time;
}

std::optional<long> local_offset_at(std::time_t instant) {
  std::tm local{};
  if (::localtime_r(&instant, &local) == nullptr) {
    return std::nullopt;
  }
  return local.tm_gmtoff;
}

// The offset of the one instant whose local wall-clock reading is `wall`
// (seconds of the wall-clock time counted as if it were UTC). Zone rules
// change the offset at most once within a day around it, so the candidates
// are the wall time shifted by the offset one day before and one day after;
// none fits inside a gap, both fit inside a repeated hour.
std::optional<long> unique_offset(std::time_t wall) {
  constexpr std::time_t k_day = 24 * 60 * 60;
  std::optional<std::time_t> found;
  std::optional<long> found_offset;
  for (const std::time_t probe : {wall - k_day, wall + k_day}) {
    const auto probe_offset = local_offset_at(probe);
    if (!probe_offset) {
      continue;
    }
    const std::time_t candidate = wall - *probe_offset;
    const auto offset = local_offset_at(candidate);
    if (!offset || candidate + *offset != wall) {
      continue;
    }
    if (found && *found != candidate) {
      return std::nullopt;
    }
    found = candidate;
    found_offset = offset;
  }
  return found_offset;
}

void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
  std::array<char, 20> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  const auto length = static_cast<std::size_t>(end - digits.data());
  if (length < width) {
    out.append(width - length, '0');
  }
  out.append(digits.data(), end);
}

std::uint64_t magnitude(std::int64_t value) {
  return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

} // namespace

std::expected<ZonedDateTime, Error> parse_expire_time(std::string_view text) {
  auto time = read_fields(text);
  if (!time) {
    return std::unexpected(
        Error{std::string(k_not_valid) + ": " + std::string(k_reason_texts[static_cast<int>(time.error())])});
  }

  std::tm fields{};
  fields.tm_year = static_cast<int>(time->year - 1900);
  fields.tm_mon = time->month - 1;
  fields.tm_mday = time->day;
  fields.tm_hour = time->hour;
  fields.tm_min = time->minute;
  fields.tm_sec = time->second;
  const std::time_t wall = ::timegm(&fields);

  // localtime_r need not look at TZ again; tzset makes it follow the
  // current setting.
  ::tzset();
  const auto offset = unique_offset(wall);
  if (!offset) {
    return std::unexpected(Error{std::string(k_not_valid)});
  }
  time->offset = static_cast<std::int32_t>(*offset);
  return *time;
}

std::string to_rfc3339(const ZonedDateTime& time) {
  std::string out;
  out.reserve(40);
  if (time.year < 0 || time.year > 9999) {
    out += time.year < 0 ? '-' : '+';
  }
  append_padded(out, magnitude(time.year), 4);
  out += '-';
  append_padded(out, static_cast<std::uint64_t>(time.month), 2);
  out += '-';
  append_padded(out, static_cast<std::uint64_t>(time.day), 2);
  out += 'T';
  append_padded(out, static_cast<std::uint64_t>(time.hour), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(time.minute), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(time.second), 2);
  if (time.nanosecond != 0) {
    out += '.';
    if (time.nanosecond % 1'000'000 == 0) {
      append_padded(out, time.nanosecond / 1'000'000, 3);
    } else if (time.nanosecond % 1'000 == 0) {
      append_padded(out, time.nanosecond / 1'000, 6);
    } else {
      append_padded(out, time.nanosecond, 9);
    }
  }
  // Rounded first, so an offset of a few seconds is written as "Z" and
  // never as "-00:00", which would mean "offset unknown".
  const std::uint64_t minutes = (magnitude(time.offset) + 30) / 60;
  if (minutes == 0) {
    out += 'Z';
  } else {
    out += time.offset < 0 ? '-' : '+';
    append_padded(out, minutes / 60, 2);
    out += ':';
    append_padded(out, minutes % 60, 2);
  }
  return out;
}

} // namespace corvane::time
