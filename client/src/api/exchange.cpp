/*
 * Turns an answer into a whole action list, replacing the reason a body did not decode with one
 * fixed text.
 */
#include "api/exchange.h"

#include <utility>

namespace corvane::api {

std::expected<ActionList, Error> read_json(transport::ApiResponse response) {
  CORVANE_TRY(std::move(response.body));
  auto actions = ActionList::read(std::move(*response.body));
  if (!actions) {
    return std::unexpected(Error{"error decoding response body"});
  }
  return std::move(*actions);
}

} // namespace corvane::api
