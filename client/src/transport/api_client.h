#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transport/pem_identity.h"

namespace corvane::transport {

// Whether the caller reads an answer's body, or judges the answer by its
// status alone: then the body is neither waited for nor kept.
enum class Body { Read, Unread };

// An answer with a status outside 400 to 599. The body was received with the
// answer (empty when it was not to be read); a failure while receiving it
// ("error reading response body for url ({url})") shows only when the body is
// read.
struct ApiResponse {
  std::uint16_t status = 0;
  std::expected<std::string, Error> body;
};

// Bounds that keep an unattended run from hanging on a dead or slow server,
// or from filling the memory with a server's answer. A time bound that ends
// a request gives "error sending request" before the answer's head, and a
// body failure after it; so does a body past its bound.
struct ClientLimits {
  // For the TCP connection and the TLS handshake together.
  std::chrono::seconds connect_timeout{30};
  // A transfer that makes no progress for this long (at least 1 s) is
  // abandoned; libcurl notices it up to a few seconds later, once the bytes
  // already received fall out of its speed window.
  std::chrono::seconds stall_timeout{120};
  // One whole request, its redirects included, from the first connection to
  // the last byte of the answer: a server that trickles bytes never stalls.
  std::chrono::milliseconds request_timeout{std::chrono::minutes(5)};
  // The most bytes of an answer's body that are kept, after the transfer
  // coding is taken off: far more than any list of actions a server sends
  // at once (a million actions take some 100 MiB).
  std::size_t max_body_size = std::size_t{256} << 20;
};

// The one mutual-TLS connection to the coordination server for a run. It
// moves bytes: what they mean is the business of api/.
class ApiClient {
public:
  // The base address of every request, the PEM text of the CA certificates
  // that the server's chain must lead to, and the host's own identity. Fails
  // only where libcurl or OpenSSL cannot be set up with them, e.g. a key that
  // does not fit its certificate; the error is "builder error".
  static std::expected<ApiClient, Error> create(std::string address, std::string_view ca_pem, ClientIdentity identity,
                                                ClientLimits limits = {});

  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;
  ~ApiClient();

  // GET or POST to the base address followed by `path`. Redirects are
  // followed, at most 10 in a row; 301, 302 and 303 turn a POST into a GET.
  // A failed request's message is printed after "Error ".
  std::expected<ApiResponse, Error> get(std::string_view path);
  std::expected<ApiResponse, Error> post(std::string_view path, std::string body, Body answer = Body::Read);

private:
  struct Impl;
  explicit ApiClient(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> m_impl;
};

} // namespace corvane::transport
