/*
 * Changes the process-wide TZ variable and calls tzset() after each change, so that the C
 * library's local-time conversions follow the new zone.
 */
#include "support/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace corvane::support {

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
  if (const char* previous = std::getenv("TZ")) {
    m_previous = previous;
  }
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (m_previous) {
    ::setenv("TZ", m_previous->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

} // namespace corvane::support
