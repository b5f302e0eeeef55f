/*
 * Brings URLs to one written form through libcurl's URL API, so that the same address reads alike
 * whichever libcurl release runs. Parsing and resolving both check the incoming text first, load
 * it into a URL handle, and let written_form() normalise the handle before reading the final text
 * back from it. A failure on the way gives nothing rather than a half-normalised Url. Masking
 * passwords for display works on plain text instead, so it also serves text that does not parse.
 */
#include "transport/url.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

#include "core/escape.h"
#include "net/url_syntax.h"
#include "transport/c_handles.h"

namespace corvane::transport {
namespace {

// CURLU_NON_SUPPORT_SCHEME lets schemes unknown to libcurl parse too, so a parsed Url says nothing
// about whether its scheme can be fetched.
constexpr unsigned k_parse_flags = CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME;

// Nothing stands both for an absent part and for a failed read.
std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) {
    return std::nullopt;
  }
  const CurlText owned{raw};
  return std::string(raw);
}

// An IPv6 address in brackets in the standard form: libcurl 7.74 keeps it
// as written, later releases shorten some forms but not others.
std::string standard_host(std::string host) {
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
  // The round trip through the binary address yields one spelling: "[2001:DB8:0:0:0:0:0:1]"
  // becomes "[2001:db8::1]". Names and IPv4 addresses are only lowered.
  in6_addr address{};
  char text[INET6_ADDRSTRLEN];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1 &&
      inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr) {
    return "[" + std::string(text) + "]";
  }
  return host;
}

// The port a scheme has without one; libcurl 7.74 keeps it when it is
// written out, later releases drop it.
std::string_view default_port(std::string_view scheme) {
  return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

std::optional<Url> written_form(CURLU* url) {
  Url result;
  // The URL API keeps the host's case; the standard form is lower case.
  if (auto host = get_part(url, CURLUPART_HOST); host && !host->empty()) {
    host = standard_host(std::move(*host));
    // Host and port are changed in the handle before CURLUPART_URL is read, as the text is
    // assembled from the handle's parts.
    if (curl_url_set(url, CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK) {
      return std::nullopt;
    }
    result.host = std::move(*host);
  }
  auto scheme = get_part(url, CURLUPART_SCHEME);
  if (!scheme) {
    return std::nullopt;
  }
  if (const auto port = get_part(url, CURLUPART_PORT);
      port && *port == default_port(*scheme) && curl_url_set(url, CURLUPART_PORT, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto text = get_part(url, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!text) {
    return std::nullopt;
  }
  result.text = std::move(*text);
  result.scheme = std::move(*scheme);
  result.has_user_info = get_part(url, CURLUPART_USER).has_value() || get_part(url, CURLUPART_PASSWORD).has_value();
  return result;
}

// The URL with the password of its user information replaced by "***".
std::string without_password(std::string_view text) {
  const auto authority = text.find("://");
  if (authority == std::string_view::npos) {
    return std::string(text);
  }
  const auto start = authority + 3;
  const auto end = std::min(text.find_first_of("/?#", start), text.size());
  const auto at = text.rfind('@', end - 1);
  if (at == std::string_view::npos || at < start) {
    return std::string(text);
  }
  const auto colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) {
    return std::string(text);
  }
  return std::string(text.substr(0, colon + 1)) + "***" + std::string(text.substr(at));
}

} // namespace

// Masking comes first: a cut could remove the '@' that marks where the password ends.
std::string displayed_url(std::string_view text) { return shown(without_password(text)); }

std::string_view Url::authority() const {
  std::string_view rest(text);
  const auto start = rest.find("://");
  if (start == std::string_view::npos) {
    return {};
  }
  rest.remove_prefix(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::optional<Url> parse_url(const std::string& text) {
  const CurluPtr url{curl_url()};
  if (!net::check_url(text) || !url ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), k_parse_flags) != CURLUE_OK) {
    return std::nullopt;
  }
  return written_form(url.get());
}

std::optional<Url> resolve_url(const Url& base, const std::string& reference) {
  const CurluPtr url{curl_url()};
  if (!net::check_url(reference) || !url ||
      curl_url_set(url.get(), CURLUPART_URL, base.text.c_str(), k_parse_flags) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), k_parse_flags) != CURLUE_OK) {
    return std::nullopt;
  }
  return written_form(url.get());
}

} // namespace corvane::transport
