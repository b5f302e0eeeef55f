#pragma once

#include <expected>
#include <string_view>

#include "core/error.h"

namespace corvane::net {

// Whether `text` is a URL, or a reference to one such as a Location value,
// in the forms this client takes: RFC 3986's characters only (printable
// ASCII without blanks or "\"<>\\^`{|}", "%" only as a %XX escape, "[" and
// "]" only around an IPv6 address), a host that is a name of letters,
// digits, "-", ".", "_" and "~" or an IPv6 address in brackets (with a zone
// as "%25" and its name), a port from 1 to 65535, and no dot segment written
// with escapes ("%2e%2e"). Everything else is refused here rather than left
// to libcurl, whose releases encode, refuse or rewrite such text each in
// their own way. The error says what and where, for the operator to mend.
std::expected<void, Error> check_url(std::string_view text);

// Whether `text` can be the base address of every request: a URL as above
// with a scheme, "//" and a host, and no query or fragment, which the request
// paths appended to it would end up in. Any scheme passes, as does a
// trailing "/": what they lead to shows at the request.
std::expected<void, Error> check_base_address(std::string_view text);

} // namespace corvane::net
