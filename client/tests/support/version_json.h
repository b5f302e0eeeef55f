#pragma once

#include <string>

#include "api/wire.h"

namespace corvane::support {

// The "version" member that ends every request body, written from the
// version the program is built with.
inline std::string version_member() {
  const auto& version = api::k_client_version;
  return R"("version":{"major":)" + std::to_string(version.major) + R"(,"minor":)" + std::to_string(version.minor) +
         R"(,"patch":)" + std::to_string(version.patch) + "}";
}

} // namespace corvane::support
