#pragma once

#include <expected>
#include <string_view>

#include "api/action_reader.h"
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

// Decodes an answer's body as a JSON array of actions; the list keeps the
// body. A body that failed to arrive gives its own failure.
std::expected<ActionList, Error> read_json(transport::ApiResponse response);

} // namespace corvane::api
