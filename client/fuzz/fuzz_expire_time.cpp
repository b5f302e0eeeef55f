// A time that parses must read back from its canonical text to the same value,
// and its fields must be in range.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <time.h>

#include "time/zoned_date_time.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with a gap and a repeated hour every year.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = corvane::time::parse_expire_time(text);
  if (!parsed) {
    if (!parsed.error().message.starts_with("datetime not valid format")) {
      std::abort();
    }
    return 0;
  }
  const auto& t = *parsed;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 60 ||
      t.offset < -86400 || t.offset > 86400) {
    std::abort();
  }
  char canonical[64];
  std::snprintf(canonical, sizeof canonical, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(t.year), t.month,
                t.day, t.hour, t.minute, t.second);
  const auto again = corvane::time::parse_expire_time(canonical);
  if (t.year >= 0 && t.year <= 9999 && (!again || *again != t)) {
    std::abort();
  }
  if (corvane::time::to_rfc3339(t).size() < 20) {
    std::abort();
  }
  return 0;
}
