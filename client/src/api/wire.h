#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/version.h"
#include "time/zoned_date_time.h"

namespace corvane::api {

struct ClientVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;
};

// The version every request body carries.
inline constexpr ClientVersion k_client_version{k_version_major, k_version_minor, k_version_patch};

struct BanRequest {
  std::string destination_ip;
  std::string jail;
  std::optional<time::ZonedDateTime> expire_time;
  std::optional<std::string> description;
  std::optional<ClientVersion> version;
};

struct UnbanRequest {
  std::string destination_ip;
  std::optional<ClientVersion> version;
};

struct ChangesRequest {
  std::optional<ClientVersion> version;
};

struct ConfirmRequest {
  std::vector<std::int64_t> ids;
  std::optional<ClientVersion> version;
};

// A pending action from the server, keeping its own texts.
struct Action {
  std::int64_t id = 0;
  std::string action;
  std::string ip;
  std::string jail;

  bool operator==(const Action&) const = default;
};

// Compact JSON, keys in record order, null for absent values. Cannot fail:
// bytes of a text that are not UTF-8 are written as U+FFFD.
std::string to_json(const BanRequest& request);
std::string to_json(const UnbanRequest& request);
std::string to_json(const ChangesRequest& request);
std::string to_json(const ConfirmRequest& request);

} // namespace corvane::api
