#include "cli/zoned_date_time.h"

// Placeholder until the command line lands.
namespace corvane::cli {

std::expected<ZonedDateTime, std::string> parse_expire_time(std::string_view) {
  return std::unexpected(std::string("datetime not valid format"));
}

} // namespace corvane::cli
