#include "api/wire.h"

// Placeholder until the wire records land.
namespace corvane::api {

std::string to_json(const BanRequest&) { return {}; }
std::string to_json(const UnbanRequest&) { return {}; }
std::string to_json(const ChangesRequest&) { return {}; }
std::string to_json(const ConfirmRequest&) { return {}; }
std::string to_rfc3339(const cli::ZonedDateTime&) { return {}; }
std::expected<std::vector<Action>, Error> parse_actions(std::string_view) {
  return std::unexpected(Error{"not built yet"});
}

} // namespace corvane::api
