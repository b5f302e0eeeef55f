#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/version.h"
#include "core/error.h"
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

// A pending action as an ActionList hands it out: its texts point into the
// list, or into the reader, and last only while the visitor runs.
struct ActionView {
  std::int64_t id = 0;
  std::string_view action;
  std::string_view ip;
  std::string_view jail;
};

// Gets each action in turn; gives false to stop.
using ActionVisitor = std::function<bool(const ActionView&)>;

// The answer to "/changes": checked whole when it is read, then handed out
// action by action from the body, which it keeps. So a list costs little
// more than its text, and no action is used unless the whole answer holds.
class ActionList {
public:
  // Reads a JSON array of actions, whole or not at all. The error says why,
  // for tests; users are only told that the body did not decode.
  static std::expected<ActionList, Error> read(std::string body);

  std::size_t size() const { return m_size; }

  // Visits the actions in the order of the array until `visit` gives false.
  void for_each(const ActionVisitor& visit) const;

private:
  ActionList(std::string body, std::size_t size) : m_body(std::move(body)), m_size(size) {}

  std::string m_body;
  std::size_t m_size;
};

// Compact JSON, keys in record order, null for absent values. Cannot fail:
// bytes of a text that are not UTF-8 are written as U+FFFD.
std::string to_json(const BanRequest& request);
std::string to_json(const UnbanRequest& request);
std::string to_json(const ChangesRequest& request);
std::string to_json(const ConfirmRequest& request);

} // namespace corvane::api
