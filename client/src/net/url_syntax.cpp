#include "net/url_syntax.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <string>

#include "core/quoted.h"
#include "core/utf8.h"

namespace corvane::net {
namespace {

constexpr std::string_view k_sub_delims = "!$&'()*+,;=";
constexpr std::string_view k_hex_digits = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return k_sub_delims.find(c) != std::string_view::npos; }

// A part of the text and where it stands in the whole: the offset of its
// first byte, so that a problem can be placed by character.
struct Part {
  std::string_view text;
  std::size_t offset = 0;

  Part sub(std::size_t pos, std::size_t length = std::string_view::npos) const {
    return {text.substr(pos, length), offset + pos};
  }
};

class Checker {
public:
  explicit Checker(std::string_view whole) : m_whole(whole) {}

  std::expected<void, Error> url(bool base_address) const {
    const Part all{m_whole, 0};
    CORVANE_TRY(characters(all));
    Part rest = all;
    const std::size_t colon = scheme_end(rest.text);
    if (colon != std::string_view::npos) {
      rest = rest.sub(colon + 1);
    } else if (base_address) {
      return fail(k_expected_start);
    } else if (const auto first = rest.text.substr(0, rest.text.find_first_of("/?#")); first.contains(':')) {
      // A reference without a scheme cannot hold ":" before its first "/":
      // it would read as a scheme.
      return fail(quoted(first.substr(0, first.find(':'))) + " is no scheme: a scheme starts with a letter and " +
                  "holds only letters, digits, \"+\", \"-\" and \".\"");
    }
    const std::size_t path_end = rest.text.find_first_of("?#");
    if (base_address && path_end != std::string_view::npos) {
      const char mark = rest.text[path_end];
      return fail(quoted(std::string(1, mark)) + " (" + position(rest.offset + path_end) + ") starts a " +
                  (mark == '?' ? "query" : "fragment") + ", where the request paths appended to the address " +
                  "would end up: leave it out");
    }
    Part path = rest.sub(0, path_end);
    if (path.text.starts_with("//")) {
      const std::size_t end = path.text.find('/', 2);
      CORVANE_TRY(authority(path.sub(2, end == std::string_view::npos ? end : end - 2), base_address));
      path = end == std::string_view::npos ? path.sub(path.text.size()) : path.sub(end);
    } else if (colon != std::string_view::npos) {
      // "https:x" is a path to libcurl 7.74 and no URL to later releases.
      return fail(k_expected_start);
    }
    CORVANE_TRY(outside_brackets(path));
    CORVANE_TRY(segments(path));
    if (path_end != std::string_view::npos) {
      CORVANE_TRY(outside_brackets(rest.sub(path_end)));
    }
    return {};
  }

private:
  static constexpr const char* k_expected_start =
      "expected a scheme, \"://\" and the server's host, as in \"https://bans.example.net\"";

  // The end of a scheme at the start of `text`: the place of its ":".
  static std::size_t scheme_end(std::string_view text) {
    if (text.empty() || !is_alpha(text.front())) {
      return std::string_view::npos;
    }
    std::size_t pos = 1;
    while (pos < text.size() &&
           (is_alpha(text[pos]) || is_digit(text[pos]) || text[pos] == '+' || text[pos] == '-' || text[pos] == '.')) {
      ++pos;
    }
    return pos < text.size() && text[pos] == ':' ? pos : std::string_view::npos;
  }

  static std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

  // "character 21", counted from 1 over the whole text.
  std::string position(std::size_t offset) const {
    return "character " + std::to_string(utf8::count(m_whole.substr(0, offset)) + 1);
  }

  // Every character is one that RFC 3986 writes, and "%" begins an escape.
  std::expected<void, Error> characters(Part part) const {
    for (std::size_t pos = 0; pos < part.text.size();) {
      const char c = part.text[pos];
      if (c == '%') {
        if (pos + 2 < part.text.size() && is_hex(part.text[pos + 1]) && is_hex(part.text[pos + 2])) {
          pos += 3;
          continue;
        }
        const std::string_view shown_part = part.text.substr(pos, 3);
        return fail(quoted(shown_part) + " (" + position(part.offset + pos) +
                    ") is no %XX escape: write a \"%\" itself as %25");
      }
      // Beyond ASCII, libcurl escapes each byte outside the host alike on
      // every release; the host is judged on its own.
      if (is_unreserved(c) || is_sub_delim(c) || std::string_view(":/?#[]@").contains(c) ||
          static_cast<unsigned char>(c) >= 0x80) {
        ++pos;
        continue;
      }
      std::size_t next = pos;
      utf8::decode_next(part.text, next);
      const std::string_view character = part.text.substr(pos, next - pos);
      std::string escapes;
      for (const char byte : character) {
        const auto value = static_cast<unsigned char>(byte);
        escapes += {'%', k_hex_digits[value >> 4], k_hex_digits[value & 0xF]};
      }
      const std::string what = c == ' ' ? "a space" : quoted(character);
      return fail(what + " (" + position(part.offset + pos) + ") has no place in a URL: write it as " + escapes);
    }
    return {};
  }

  // "[" and "]" stand only around an IPv6 address.
  std::expected<void, Error> outside_brackets(Part part) const {
    if (const auto pos = part.text.find_first_of("[]"); pos != std::string_view::npos) {
      return fail(quoted(part.text.substr(pos, 1)) + " (" + position(part.offset + pos) +
                  ") stands only around an IPv6 address: write it as " + (part.text[pos] == '[' ? "%5B" : "%5D"));
    }
    return {};
  }

  // User information, host and port.
  std::expected<void, Error> authority(Part part, bool base_address) const {
    Part host = part;
    if (const auto at = part.text.find('@'); at != std::string_view::npos) {
      if (const auto second = part.text.find('@', at + 1); second != std::string_view::npos) {
        return fail("\"@\" (" + position(part.offset + second) +
                    ") ends the user information once: write any other as %40");
      }
      CORVANE_TRY(user_information(part.sub(0, at)));
      host = part.sub(at + 1);
    }
    Part port;
    bool has_port = false;
    if (host.text.starts_with('[')) {
      const auto close = host.text.find(']');
      if (close == std::string_view::npos) {
        return fail("the IPv6 address at " + position(host.offset) + " lacks its \"]\"");
      }
      CORVANE_TRY(ipv6(host.sub(1, close - 1)));
      const Part after = host.sub(close + 1);
      if (!after.text.empty() && after.text.front() != ':') {
        return fail(quoted(after.text.substr(0, 1)) + " (" + position(after.offset) +
                    ") follows the IPv6 address where only a \":\" and the port may");
      }
      has_port = !after.text.empty();
      port = after.sub(has_port ? 1 : 0);
    } else {
      const auto colon = host.text.find(':');
      has_port = colon != std::string_view::npos;
      port = has_port ? host.sub(colon + 1) : host.sub(host.text.size());
      host = host.sub(0, colon);
      const bool name = std::ranges::all_of(host.text, is_unreserved);
      // libcurl 8.14 takes a trailing dot off the name it sends and checks
      // the certificate against; 7.88 and 7.74 keep it, and the handshake
      // fails.
      if (name && host.text.ends_with('.')) {
        const auto bare = host.text.substr(0, host.text.size() - 1);
        return fail("the host " + quoted(host.text) + " ends in a dot: write the name without it" +
                    (bare.empty() ? "" : ", as " + quoted(bare)));
      }
      if (name && ends_in_a_number(host.text) && !is_dotted_quad(host.text)) {
        return fail("the host " + quoted(host.text) + " ends in a number but is no IPv4 address of four decimal " +
                    "numbers from 0 to 255");
      }
      if (!name) {
        const bool international = std::ranges::any_of(host.text, [](char c) { return c & 0x80; });
        return fail("the host " + quoted(host.text) + " is neither a name of letters, digits, \"-\", \".\", \"_\" " +
                    "and \"~\" nor an IPv6 address in brackets" +
                    (international ? " (write an international name in its ASCII \"xn--\" form)" : ""));
      }
      if (host.text.empty() && base_address) {
        return fail("expected the server's host after \"://\", as in \"https://bans.example.net\"");
      }
    }
    if (has_port) {
      CORVANE_TRY(port_number(port));
    }
    return {};
  }

  // libcurl 7.74 drops an empty user name with its "@", or an empty password
  // with its ":", from the written URL; later releases keep them.
  std::expected<void, Error> user_information(Part part) const {
    CORVANE_TRY(outside_brackets(part));
    if (part.text.empty()) {
      return fail("the user information before \"@\" (" + position(part.offset) + ") is empty: leave the \"@\" out");
    }
    if (part.text.ends_with(':')) {
      return fail("the password after \":\" (" + position(part.offset + part.text.size() - 1) +
                  ") is empty: leave the \":\" out");
    }
    return {};
  }

  // A last label of digits, or of "0x" and hex digits, as in "127.1",
  // "2130706433" or "0x7f.0.0.1": libcurl 7.88 and later read such a host as
  // an IPv4 address in inet_aton's forms, 7.74 as a name.
  static bool ends_in_a_number(std::string_view host) {
    const auto label = host.substr(host.rfind('.') + 1);
    if (label.starts_with("0x") || label.starts_with("0X")) {
      return std::ranges::all_of(label.substr(2), is_hex);
    }
    return !label.empty() && std::ranges::all_of(label, is_digit);
  }

  // Four decimal numbers from 0 to 255, without leading zeros (which
  // inet_aton would read as octal).
  static bool is_dotted_quad(std::string_view host) {
    in_addr parsed{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &parsed) != 1) {
      return false;
    }
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &parsed, text, sizeof text) != nullptr && host == text;
  }

  // An IPv6 address, and a zone after "%25" (RFC 6874): the link of a
  // link-local address.
  std::expected<void, Error> ipv6(Part inside) const {
    std::string_view address = inside.text;
    std::string_view zone;
    if (const auto percent = inside.text.find('%'); percent != std::string_view::npos) {
      address = inside.text.substr(0, percent);
      zone = inside.text.substr(percent);
      if (!zone.starts_with("%25") || zone.size() == 3 || !std::ranges::all_of(zone.substr(3), is_unreserved)) {
        return fail("the zone " + quoted(zone) + " of the IPv6 address is not \"%25\" and a name of letters, " +
                    "digits, \"-\", \".\", \"_\" and \"~\"");
      }
    }
    in6_addr parsed{};
    if (inet_pton(AF_INET6, std::string(address).c_str(), &parsed) != 1) {
      return fail(quoted(address) + " in brackets is no IPv6 address");
    }
    return {};
  }

  std::expected<void, Error> port_number(Part port) const {
    unsigned long value = 0;
    bool digits = !port.text.empty();
    for (const char c : port.text) {
      digits = digits && is_digit(c);
      value = digits && value <= 65535 ? value * 10 + static_cast<unsigned long>(c - '0') : value;
    }
    if (!digits || value < 1 || value > 65535) {
      return fail("the port " + quoted(port.text) + " is not a number from 1 to 65535");
    }
    return {};
  }

  // libcurl releases differ on "%2e": some take "%2e%2e" for "..", others
  // keep it as a name.
  std::expected<void, Error> segments(Part path) const {
    for (std::size_t start = 0; start < path.text.size();) {
      const auto end = std::min(path.text.find('/', start), path.text.size());
      const std::string_view segment = path.text.substr(start, end - start);
      std::string plain;
      for (std::size_t pos = 0; pos < segment.size(); ++pos) {
        if (segment.substr(pos, 3) == "%2e" || segment.substr(pos, 3) == "%2E") {
          plain += '.';
          pos += 2;
        } else {
          plain += segment[pos];
        }
      }
      if (plain.size() != segment.size() && (plain == "." || plain == "..")) {
        return fail("the path segment " + quoted(segment) + " (" + position(path.offset + start) +
                    ") is a dot segment written with escapes: write it as " + quoted(plain));
      }
      start = end + 1;
    }
    return {};
  }

  std::string_view m_whole;
};

} // namespace

std::expected<void, Error> check_url(std::string_view text) { return Checker(text).url(false); }

std::expected<void, Error> check_base_address(std::string_view text) { return Checker(text).url(true); }

} // namespace corvane::net
