#pragma once

#include <expected>
#include <string_view>

#include "core/error.h"

namespace corvane::net {

// Whether `text` is a URL, or a reference to one such as a Location value,
// in the forms this client takes: RFC 3986's ASCII characters (no blank, no
// control, none of "\"<>\\^`{|}"), and beyond ASCII any text but in the host;
// "%" only as a %XX escape; "[" and "]" only around an IPv6 address; a scheme
// only before "//"; user information, when there is some, that is not empty
// and has no empty password; a host that is a name of letters, digits, "-",
// ".", "_" and "~", not ending in "." (four decimal numbers from 0 to 255 when it ends in a
// number) or an IPv6 address in brackets, with a zone as "%25" and its name;
// a port from 1 to 65535; no dot segment written with escapes ("%2e%2e").
// So no text that libcurl's releases read apart passes (what they only write
// apart, a default port or an IPv6 address, transport/url writes in one
// form). The error says what and where, for the operator to mend.
std::expected<void, Error> check_url(std::string_view text);

// Whether `text` can be the base address of every request: a URL as above
// with a scheme, "//" and a host, and no query or fragment, which the request
// paths appended to it would end up in. Any scheme passes, as does a
// trailing "/": what they lead to shows at the request.
std::expected<void, Error> check_base_address(std::string_view text);

} // namespace corvane::net
