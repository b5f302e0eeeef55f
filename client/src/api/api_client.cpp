/*
 * Holds the out-of-line members of a client whose state sits behind an owned pointer; building,
 * sending and decoding each return a fixed error value and leave their arguments untouched.
 */
#include "api/api_client.h"

namespace corvane::api {

// Complete before the destructor and the moves below, since deleting through the unique_ptr needs
// the full type.
struct ApiClient::Impl {};

ApiClient::ApiClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;
ApiClient::~ApiClient() = default;

std::expected<ApiClient, Error> ApiClient::from_config(const config::Config&, ClientLimits) {
  return std::unexpected(Error{"Unable to build http client! builder error"});
}

std::expected<ApiResponse, ApiError> ApiClient::get(std::string_view) {
  return std::unexpected(ApiError{"builder error"});
}

std::expected<ApiResponse, ApiError> ApiClient::post_body(std::string_view, std::string) {
  return std::unexpected(ApiError{"builder error"});
}

std::expected<std::vector<Action>, ApiError> ApiClient::read_json(const ApiResponse&) const {
  return std::unexpected(ApiError{"error decoding response body"});
}

} // namespace corvane::api
