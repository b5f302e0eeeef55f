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
      {"https://u:p@host/a%20b", "https://u:p@host/a%20b", "host", "u:p@host", true},
      {"https://u@host", "https://u@host/", "host", "u@host", true},
      // Forms that libcurl 7.74 writes as they came, or later releases only
      // in part.
      {"https://h.example:0443/x", "https://h.example/x", "h.example", "h.example", false},
      {"https://[2001:DB8:0:0:0:0:0:1]:443/x", "https://[2001:db8::1]/x", "[2001:db8::1]", "[2001:db8::1]", false},
      {"https://[::ffff:102:304]/x", "https://[::ffff:1.2.3.4]/x", "[::ffff:1.2.3.4]", "[::ffff:1.2.3.4]", false},
      {"https://[fe80::1%25eth0]:8443/x", "https://[fe80::1]:8443/x", "[fe80::1]", "[fe80::1]:8443", false},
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

// Text that libcurl releases read apart is refused before libcurl sees it,
// as an address and as a redirect's Location: 7.88 encodes a blank where 8.14
// refuses it (in an absolute Location) or encodes a control that 7.88
// refuses (in a relative one), 7.88 takes "%" in a host as "%25" and keeps
// "%2e%2e" as a name where 8.14 refuses the one and removes the other as
// "..", and 8.14 reads "1x://o" as a relative path.
TEST(Url, RefusesWhatLibcurlReleasesReadApart) {
  const std::string addresses[] = {
      "https://127.0.0.1:9/a b/changes",
      "https://h.example/changes ",
      "https://h%zz.example/changes",
      "https://h.example/%2e%2e/a/changes",
      "1x://h/changes",
  };
  for (const auto& text : addresses) {
    EXPECT_FALSE(parse_url(text)) << text;
  }
  const auto base = parse_url("https://h.example:8443/api/changes");
  ASSERT_TRUE(base);
  const std::string locations[] = {
      "/a b", "https://o.example/a b", "/a	b", "/a", "https://h%zz.example/", "/%2e%2e/x", "1x://o",
  };
  for (const auto& reference : locations) {
    EXPECT_FALSE(resolve_url(*base, reference)) << reference;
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
