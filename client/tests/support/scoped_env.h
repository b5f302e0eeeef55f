#pragma once

#include <map>
#include <optional>
#include <string>

namespace corvane::support {

// Sets (or, with std::nullopt, removes) environment variables of the test
// process and restores the old values when it goes away.
class ScopedEnv {
public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Removes every proxy variable that libcurl reads.
  static ScopedEnv without_proxies();

private:
  std::map<std::string, std::optional<std::string>> m_saved;
};

} // namespace corvane::support
