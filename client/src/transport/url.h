#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::transport {

// A URL in its standard written form: default port dropped, host in lower
// case, unsafe characters of the path percent-encoded, dot segments removed.
struct Url {
  std::string text;
  std::string scheme;
  // In lower case, an IPv6 address in brackets; empty when the URL has none.
  std::string host;
  // A user name or password before the host.
  bool has_user_info = false;

  // The part between "//" and the path: user information, host, port.
  std::string_view authority() const;
};

// Parses an absolute URL; nothing when the text is not one, or not one in
// the forms net::check_url takes.
std::optional<Url> parse_url(const std::string& text);

// The written form for messages: a password in the user information is
// shown as "***", so no report carries it, and the rest as any text from
// outside is shown, escaped and cut at its bound (a redirect's address is the
// server's text).
std::string displayed_url(std::string_view text);

// Resolves a reference such as a Location value against `base`; nothing
// when the reference is not one in the forms net::check_url takes.
std::optional<Url> resolve_url(const Url& base, const std::string& reference);

} // namespace corvane::transport
