#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "api/wire.h"
#include "core/error.h"
#include "transport/api_client.h"

namespace corvane::api {

// POSTs a request record to the server as JSON.
template <class Record>
std::expected<transport::ApiResponse, Error> post_json(transport::ApiClient& client, std::string_view path,
                                                       const Record& record,
                                                       transport::Body answer = transport::Body::Read) {
  return client.post(path, to_json(record), answer);
}

// Decodes the body of an answer as the `Wanted` record, which reads itself
// from the text (`Wanted::read`); the program wants only an ActionList. A
// request that failed, or a body that failed to arrive, gives its own
// failure; a body that does not decode gives the one line users see.
template <class Wanted>
std::expected<Wanted, Error> read_json(std::expected<transport::ApiResponse, Error> answer) {
  CORVANE_TRY_ASSIGN(auto response, std::move(answer));
  CORVANE_TRY_ASSIGN(auto body, std::move(response.body));
  auto decoded = Wanted::read(std::move(body));
  if (!decoded) {
    return std::unexpected(Error{"error decoding response body"});
  }
  return std::move(*decoded);
}

} // namespace corvane::api
