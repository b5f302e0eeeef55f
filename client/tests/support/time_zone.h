#pragma once

#include <optional>
#include <string>

namespace corvane::support {

// Sets TZ for the life of the object and puts the previous setting back.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const std::string& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
  std::optional<std::string> m_previous;
};

} // namespace corvane::support
