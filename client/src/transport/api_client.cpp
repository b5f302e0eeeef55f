#include "transport/api_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "transport/c_handles.h"
#include "transport/head_reader.h"
#include "transport/http_status.h"
#include "transport/pem_identity.h"
#include "transport/url.h"

namespace corvane::transport {
namespace {

constexpr int k_max_redirects = 10;

// TLS 1.2 and 1.3 to the server. An HTTPS proxy gets libcurl's default
// versions, whose highest is left open: setup_tls tells the two apart by it.
constexpr long k_server_tls_versions = CURL_SSLVERSION_TLSv1_2 | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
constexpr int k_server_max_tls_version = TLS1_3_VERSION;
constexpr long k_proxy_tls_versions = CURL_SSLVERSION_DEFAULT | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT);

Error for_url(std::string_view phrase, std::string_view url) {
  return Error{std::string(phrase) + " for url (" + displayed_url(url) + ")"};
}

Error status_failure(long status, std::string_view url) {
  const std::string_view kind = status < 500 ? "client" : "server";
  return for_url("HTTP status " + std::string(kind) + " error (" + std::to_string(status) + " " +
                     std::string(reason_phrase(status)) + ")",
                 url);
}

bool is_refused_status(long status) { return status >= 400 && status <= 599; }

// The redirects that are followed; 301, 302 and 303 turn a POST into a GET.
// A redirect status without a Location is an answer like any other.
bool is_followed_redirect(long status, const std::string& location) {
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect && !location.empty();
}
bool keeps_method(long status) { return status == 307 || status == 308; }

// Bodies up to this size grow as strings do.
constexpr std::size_t k_small_body = std::size_t{1} << 20;

// Reserves room for a body; a failure ends the transfer, as the exception
// must not pass through libcurl.
bool reserve(std::string& body, std::size_t size) {
  try {
    body.reserve(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// What one exchange with the server sent and brought back.
struct Exchange {
  explicit Exchange(CURL* handle) : curl(handle), heads(handle) {}

  CURL* curl;
  HeadReader heads;
  // The part of the request body not yet handed to libcurl.
  std::string_view upload;
  std::size_t max_body = 0;
  // Whether the caller reads the body of the answer it gets.
  bool body_wanted = true;
  bool head_received = false;
  long status = 0;
  std::string location;
  std::string body;

  // Only the body of an answer that the caller gets is read: a refused
  // status and a redirect that is followed end the exchange at their head.
  bool reads_body() const { return !is_refused_status(status) && !is_followed_redirect(status, location); }
};

// Whether the exchange goes on after this line of a head. The answer is
// judged at the end of its final head.
bool take_header_line(Exchange& exchange, std::string_view line) {
  switch (exchange.heads.take(line)) {
  case HeadLine::Taken:
    return true;
  case HeadLine::Refused:
    return false;
  case HeadLine::FinalHeadEnded:
    break;
  }
  const FinalHead& head = exchange.heads.final_head();
  const Codings codings = head.codings();
  if (codings == Codings::Broken) {
    return false;
  }
  exchange.head_received = true;
  exchange.status = head.status;
  exchange.location = head.location();
  if (!exchange.reads_body()) {
    return false;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(exchange.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // An answer judged by its status ends here, unless it has no body to wait
  // for: then the connection stays usable for the next request.
  if (!exchange.body_wanted) {
    return length == 0 || head.status == 204 || head.status == 304;
  }
  if (codings != Codings::ChunkedOnly || length > static_cast<curl_off_t>(exchange.max_body)) {
    return false;
  }
  // Received in one piece of the announced size rather than grown and moved
  // (a large list would briefly need twice its size).
  return length <= 0 || reserve(exchange.body, static_cast<std::size_t>(length));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string_view line(data, size * count);
  try {
    return take_header_line(*static_cast<Exchange*>(user), line) ? line.size() : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Counts what is kept, after libcurl has taken the chunked coding off.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  auto& body = exchange.body;
  const std::size_t length = size * count;
  if (length > exchange.max_body - body.size()) {
    return 0;
  }
  // A body without an announced length that outgrows a small one gets the
  // room of its whole bound at once: memory not yet written to takes no
  // space, and the text is never moved again. Grown by doubling, it would
  // briefly be held twice, and its room could reach past the bound by half.
  const std::size_t needed = body.size() + length;
  if (needed > body.capacity() && needed > k_small_body && !reserve(body, exchange.max_body)) {
    return 0;
  }
  try {
    body.append(data, length);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return length;
}

// The body goes out through this callback, which cannot rewind, rather than
// as a buffer that libcurl could send again: when a reused connection dies
// after the request went out, libcurl resends it on a new connection if it can
// rewind the body, and the server may already have acted on the first copy.
std::size_t on_upload(char* data, std::size_t size, std::size_t count, void* user) {
  auto& upload = static_cast<Exchange*>(user)->upload;
  const std::size_t length = std::min(size * count, upload.size());
  std::copy_n(upload.data(), length, data);
  upload.remove_prefix(length);
  return length;
}

// Sets the client's own certificate, the rest of the chain after it, and the key.
bool install_identity(SSL_CTX* context, const ClientIdentity& identity) {
  if (SSL_CTX_use_certificate(context, identity.chain.front().get()) != 1 || SSL_CTX_clear_chain_certs(context) != 1) {
    return false;
  }
  for (auto link = identity.chain.begin() + 1; link != identity.chain.end(); ++link) {
    if (SSL_CTX_add1_chain_cert(context, link->get()) != 1) {
      return false;
    }
  }
  return SSL_CTX_use_PrivateKey(context, identity.key.get()) == 1 && SSL_CTX_check_private_key(context) == 1;
}

// Whether the TLS layer takes the identity: the key fits the first
// certificate and both pass the library's security level.
bool is_usable(const ClientIdentity& identity) {
  const SslCtxPtr probe{SSL_CTX_new(TLS_client_method())};
  const bool usable = probe && install_identity(probe.get(), identity);
  ERR_clear_error();
  return usable;
}

// How X509_check_host is to match, so that it refuses at least what
// libcurl's own check after the handshake refuses: a wildcard stands for a
// whole label only ("*.corp.test", never "a*.corp.test"), and a certificate
// that names any address is not matched by its subject's common name either
// (X509_check_host would fall back to it when the certificate names no DNS
// host; libcurl only when it names neither hosts nor addresses).
unsigned host_check_flags(X509* certificate) {
  unsigned flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  using Names = std::unique_ptr<GENERAL_NAMES, CRelease<&GENERAL_NAMES_free>>;
  const Names names{static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr))};
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    if (sk_GENERAL_NAME_value(names.get(), i)->type == GEN_IPADD) {
      flags |= X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
    }
  }
  return flags;
}

// libcurl compares the server's certificate with the host only after the
// handshake, when the client has already sent its certificate. Checked here,
// in the handshake, a server with a good certificate for another host learns
// nothing of the client: a name against the one the client asked for (SNI,
// in the form libcurl sends it), an address, which has no SNI, through the
// verification parameters set in setup_tls.
int verify_with_host_name(int preverified, X509_STORE_CTX* store) {
  if (preverified != 1 || X509_STORE_CTX_get_error_depth(store) != 0) {
    return preverified;
  }
  const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* name = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  if (name == nullptr || X509_check_host(certificate, name, 0, host_check_flags(certificate), nullptr) == 1) {
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// The address of a host written as one ("192.0.2.1", "[2001:db8::1]"),
// without brackets or zone; nothing for a name.
std::optional<std::string> ip_literal(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    return std::string(host.substr(0, host.find('%')));
  }
  in_addr address{};
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &address) == 1 ? std::optional(text) : std::nullopt;
}

// libcurl trusts the system's public roots twice over: the bundle file, which
// OpenSSL parses whole (some 150 certificates, most of the CPU time of a run
// against a private CA), and the hashed directory of the same certificates,
// from which it loads only the ones that a chain needs. Where there is such a
// directory, the bundle is left out.
// The directory is the one libcurl was built with, which every release from
// 7.70 tells in its version information.
bool use_lazy_system_roots(CURL* handle) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const char* directory = info != nullptr && info->age >= CURLVERSION_SEVENTH ? info->capath : nullptr;
  struct stat status {};
  if (directory == nullptr || ::stat(directory, &status) != 0 || !S_ISDIR(status.st_mode)) {
    return true;
  }
  return curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr) == CURLE_OK;
}

// Keeps libcurl to HTTPS, for the request and for any redirect it would
// follow. The bit mask is the form that every release from 7.74 takes; 7.85
// brought a text form and deprecated the mask, which it still honours.
bool restrict_to_https(CURL* handle) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS)) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS)) == CURLE_OK;
#pragma GCC diagnostic pop
}

bool init_curl_once() {
  static const bool k_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return k_ready;
}

CurlSlistPtr header_list(std::initializer_list<const char*> lines) {
  CurlSlistPtr list;
  for (const char* line : lines) {
    // Appending keeps the head of a list that has one.
    curl_slist* head = curl_slist_append(list.get(), line);
    if (head == nullptr) {
      return nullptr;
    }
    if (!list) {
      list.reset(head);
    }
  }
  return list;
}

} // namespace

struct ApiClient::Impl {
  std::string base_address;
  std::vector<X509Ptr> anchors;
  ClientLimits limits;
  // The host of the URL being fetched, for the check of a new connection.
  std::string host;
  // Set on each new connection to the server by setup_tls.
  ClientIdentity identity;
  CurlPtr curl;
  // An empty "Expect:" keeps libcurl from waiting for 100-continue on large
  // bodies; an empty "TE:" keeps the TE and "Connection: TE" headers that
  // CURLOPT_TRANSFER_ENCODING would add out of the request.
  CurlSlistPtr plain_headers = header_list({"Accept: */*", "Expect:", "TE:"});
  CurlSlistPtr json_headers = header_list({"Accept: */*", "Content-Type: application/json", "Expect:", "TE:"});

  bool configure();
  static CURLcode setup_tls(CURL* curl, void* ssl_context, void* user);
  bool perform(const Url& url, const std::optional<std::string>& body, std::chrono::steady_clock::time_point deadline,
               Exchange& exchange);
  std::expected<ApiResponse, Error> send(std::string_view path, std::optional<std::string> body, Body answer);
};

bool ApiClient::Impl::configure() {
  CURL* handle = curl.get();
  const long stall_seconds = std::max<long>(1, static_cast<long>(limits.stall_timeout.count()));
  const long connect_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limits.connect_timeout).count());
  // Proxies are left to libcurl, which reads https_proxy, HTTPS_PROXY, all_proxy,
  // ALL_PROXY and NO_PROXY from the environment (http_proxy only for http URLs).
  // Redirects are followed by send(), which also keeps a redirected GET free of
  // the POST's Content-Type. Transfer codings are taken off: libcurl 8.14
  // otherwise refuses any but chunked inside the head, before its status and
  // Location are known; the client refuses them itself, at the head's end,
  // as 7.88 lets it.
  const CURLcode results[] = {
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
      curl_easy_setopt(handle, CURLOPT_SSLVERSION, k_server_tls_versions),
      curl_easy_setopt(handle, CURLOPT_PROXY_SSLVERSION, k_proxy_tls_versions),
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &Impl::setup_tls),
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this),
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, connect_ms)),
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L),
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_seconds),
      curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
      curl_easy_setopt(handle, CURLOPT_TRANSFER_ENCODING, 1L),
      curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header),
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body),
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, &on_upload),
  };
  return plain_headers && json_headers &&
         std::ranges::all_of(results, [](CURLcode result) { return result == CURLE_OK; }) &&
         restrict_to_https(handle) && use_lazy_system_roots(handle);
}

// Called for each new TLS connection, also for the one to an HTTPS proxy
// itself. That one is told apart by the highest TLS version, which libcurl
// takes from the server's options only on the server's connections, and left
// as libcurl set it up: the system's roots, no client certificate. The
// server's gets the identity as read_client_identity made it (handed to
// libcurl as PEM, the key would be written out once and read back for each
// connection, which costs OpenSSL more than the rest of a run's own work),
// the extra trust anchors beside the default ones (a CA blob would replace
// them) and the host check in the handshake.
CURLcode ApiClient::Impl::setup_tls(CURL*, void* ssl_context, void* user) {
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  if (SSL_CTX_get_max_proto_version(context) != k_server_max_tls_version) {
    return CURLE_OK;
  }
  const auto& self = *static_cast<const Impl*>(user);
  if (!install_identity(context, self.identity)) {
    return CURLE_SSL_CERTPROBLEM;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const auto& anchor : self.anchors) {
    if (X509_STORE_add_cert(store, anchor.get()) != 1) {
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  if (const auto address = ip_literal(self.host);
      address && X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(context), address->c_str()) != 1) {
    return CURLE_SSL_CONNECT_ERROR;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &verify_with_host_name);
  return CURLE_OK;
}

bool ApiClient::Impl::perform(const Url& url, const std::optional<std::string>& body,
                              std::chrono::steady_clock::time_point deadline, Exchange& exchange) {
  CURL* handle = curl.get();
  host = url.host;
  exchange.max_body = limits.max_body_size;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  bool ready =
      curl_easy_setopt(handle, CURLOPT_URL, url.text.c_str()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(left.count()))) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange) == CURLE_OK;
  if (body) {
    exchange.upload = *body;
    ready = ready && curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_READDATA, &exchange) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, json_headers.get()) == CURLE_OK;
  } else {
    ready = ready && curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, plain_headers.get()) == CURLE_OK;
  }
  return ready && curl_easy_perform(handle) == CURLE_OK;
}

std::expected<ApiResponse, Error> ApiClient::Impl::send(std::string_view path, std::optional<std::string> body,
                                                        Body answer) {
  auto url = parse_url(base_address + std::string(path));
  if (!url) {
    return std::unexpected(Error{"builder error"});
  }
  if (url->host.empty() || url->scheme != "https") {
    return std::unexpected(for_url("builder error", url->text));
  }
  // One bound for the request and the redirects that lead to its answer.
  const auto deadline = std::chrono::steady_clock::now() + limits.request_timeout;
  for (int redirects = 0;; ++redirects) {
    Exchange exchange(curl.get());
    exchange.body_wanted = answer == Body::Read;
    const bool complete = perform(*url, body, deadline, exchange);
    if (!exchange.head_received) {
      return std::unexpected(for_url("error sending request", url->text));
    }
    if (is_refused_status(exchange.status)) {
      return std::unexpected(status_failure(exchange.status, url->text));
    }
    if (is_followed_redirect(exchange.status, exchange.location)) {
      auto target = redirects < k_max_redirects ? resolve_url(*url, exchange.location) : std::nullopt;
      // User information in the target would go out as an Authorization
      // header to wherever the server points: refused, but for the one the
      // configured address holds itself, on to that same server.
      const bool foreign_credentials = target && target->has_user_info && target->authority() != url->authority();
      if (!target || target->host.empty() || target->scheme != "https" || foreign_credentials) {
        return std::unexpected(for_url("error following redirect", url->text));
      }
      if (!keeps_method(exchange.status)) {
        body.reset();
      }
      url = std::move(target);
      continue;
    }
    ApiResponse response{static_cast<std::uint16_t>(exchange.status), std::move(exchange.body)};
    if (!complete && exchange.body_wanted) {
      response.body = std::unexpected(for_url("error reading response body", url->text));
    }
    return response;
  }
}

ApiClient::ApiClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;
ApiClient::~ApiClient() = default;

std::expected<ApiClient, Error> ApiClient::create(std::string address, std::string_view ca_pem, ClientIdentity identity,
                                                  ClientLimits limits) {
  auto anchors = read_certificates(ca_pem);
  if (!anchors || !is_usable(identity) || !init_curl_once()) {
    return std::unexpected(Error{"builder error"});
  }
  auto impl = std::make_unique<Impl>();
  impl->base_address = std::move(address);
  impl->anchors = std::move(*anchors);
  impl->limits = limits;
  impl->identity = std::move(identity);
  impl->curl.reset(curl_easy_init());
  if (!impl->curl || !impl->configure()) {
    return std::unexpected(Error{"builder error"});
  }
  return ApiClient(std::move(impl));
}

std::expected<ApiResponse, Error> ApiClient::get(std::string_view path) {
  return m_impl->send(path, std::nullopt, Body::Read);
}

std::expected<ApiResponse, Error> ApiClient::post(std::string_view path, std::string body, Body answer) {
  return m_impl->send(path, std::move(body), answer);
}

} // namespace corvane::transport
