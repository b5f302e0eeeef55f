#include "transport/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::transport {
namespace {

// The form of an address in a report: no password, whatever it holds, and
// nothing that could break the line.
TEST(Url, DisplayedWithoutItsPassword) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"https://user:secret@host/x", "https://user:***@host/x"},
      {"https://user:p@ss:word@host:8443/x", "https://user:***@host:8443/x"},
      {"https://user@host/x", "https://user@host/x"},
      {"https://:secret@host", "https://:***@host"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"https://host?user:pw@x", "https://host?user:pw@x"},
      {"https://host#a:b@c", "https://host#a:b@c"},
      {"https://host/\n\x1b[2J", "https://host/\\n\\u{1b}[2J"},
      {"not a url:pw@x", "not a url:pw@x"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(displayed_url(text), shown) << text;
  }
}

TEST(Url, ParsedIntoItsStandardForm) {
  const struct {
    std::string text;
    std::optional<std::string> standard;
    std::string host;
    std::string authority;
    bool user_info;
  } cases[] = {
      {"https://Coord.EXAMPLE:443/api/../v1/", "https://coord.example/v1/", "coord.example", "coord.example", false},
      {"https://[2001:DB8::1]:8443/x", "https://[2001:db8::1]:8443/x", "[2001:db8::1]", "[2001:db8::1]:8443", false},
      {"https://u:p@host/a b", "https://u:p@host/a%20b", "host", "u:p@host", true},
      {"https://u@host", "https://u@host/", "host", "u@host", true},
      {"coord.example/api", std::nullopt, "", "", false},
  };
  for (const auto& [text, standard, host, authority, user_info] : cases) {
    const auto url = parse_url(text);
    ASSERT_EQ(url ? std::optional(url->text) : std::nullopt, standard) << text;
    if (url) {
      EXPECT_EQ(url->host, host) << text;
      EXPECT_EQ(url->authority(), authority) << text;
      EXPECT_EQ(url->has_user_info, user_info) << text;
    }
  }
}

// A redirect's Location against the address it answered.
TEST(Url, ResolvesAReferenceAgainstItsBase) {
  const auto base = parse_url("https://u:p@coord.example:8443/api/changes?x=1");
  ASSERT_TRUE(base);
  const struct {
    std::string reference;
    std::string resolved;
    bool user_info;
  } cases[] = {
      {"/moved", "https://u:p@coord.example:8443/moved", true},
      {"next", "https://u:p@coord.example:8443/api/next", true},
      {"../v2/changes", "https://u:p@coord.example:8443/v2/changes", true},
      {"?y=2", "https://u:p@coord.example:8443/api/changes?y=2", true},
      {"//other.example/x", "https://other.example/x", false},
      {"https://OTHER.example:443/x", "https://other.example/x", false},
      {"http://other.example/x", "http://other.example/x", false},
  };
  for (const auto& [reference, resolved, user_info] : cases) {
    const auto url = resolve_url(*base, reference);
    ASSERT_TRUE(url) << reference;
    EXPECT_EQ(url->text, resolved) << reference;
    EXPECT_EQ(url->has_user_info, user_info) << reference;
  }
}

} // namespace
} // namespace corvane::transport
