/*
 * Changes variables of the whole process for the lifetime of an object, remembering each old value
 * first. Instances that touch the same variable must end in reverse order, or a stale value comes
 * back.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace corvane::support {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

} // namespace

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
  for (const auto& [name, value] : changes) {
    const char* old = std::getenv(name.c_str());
    // Copied before apply, since setenv may invalidate the pointer. A null pointer is kept as
    // nullopt, so an unset variable is removed again rather than left empty.
    m_saved.emplace(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : m_saved) {
    apply(name, value);
  }
}

ScopedEnv ScopedEnv::without_proxies() {
  return ScopedEnv({{"http_proxy", std::nullopt},
                    {"HTTP_PROXY", std::nullopt},
                    {"https_proxy", std::nullopt},
                    {"HTTPS_PROXY", std::nullopt},
                    {"all_proxy", std::nullopt},
                    {"ALL_PROXY", std::nullopt},
                    {"no_proxy", std::nullopt},
                    {"NO_PROXY", std::nullopt}});
}

} // namespace corvane::support
