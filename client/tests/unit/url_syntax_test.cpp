#include "net/url_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::net {
namespace {

// A reference such as a redirect's Location is judged by the same rule as the
// configured address, but may be relative and may carry a query, a fragment
// or no host: what libcurl resolves it into is then the same on every
// release.
TEST(UrlSyntax, TakesReferencesInTheFormsEveryLibcurlReadsAlike) {
  const std::string taken[] = {
      "",
      "/moved",
      "next",
      "../v2/changes",
      "./a:b",
      "?y=2",
      "#f",
      "/a?b=c/d?e#f/g?h",
      "//other.example/x",
      "https://OTHER.example:443/x",
      "http://other.example/x",
      "file:///changes",
      "https://u:p@[::ffff:192.0.2.1]:8443/a%2Fb/.%2e.x",
      "https://192.0.2.1/",
      "/\xC3\xBC?\xC3\xBC#\xE2\x80\xAE",
      "/\xFF",
  };
  for (const auto& text : taken) {
    const auto checked = check_url(text);
    EXPECT_TRUE(checked) << text << ": " << checked.error().message;
  }

  const std::pair<std::string, std::string> refused[] = {
      {"/a b", "a space (character 3) has no place in a URL: write it as %20"},
      {"a\tb", R"("\t" (character 2) has no place in a URL: write it as %09)"},
      {"/x\r\nSet-Cookie: a", R"("\r" (character 3) has no place in a URL: write it as %0D)"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "the host \"b\xC3\xBC"
       "cher.example\" is neither a name of letters, digits, \"-\", \".\", \"_\" and \"~\" nor an IPv6 address in "
       "brackets (write an international name in its ASCII \"xn--\" form)"},
      {"/a%", R"("%" (character 3) is no %XX escape: write a "%" itself as %25)"},
      {"/?q=%g1", R"("%g1" (character 5) is no %XX escape: write a "%" itself as %25)"},
      {"https://h%zz.example/", R"("%zz" (character 10) is no %XX escape: write a "%" itself as %25)"},
      {"https://h%41.example/", R"(the host "h%41.example" is neither a name of letters, digits, "-", ".", "_" )"
                                R"(and "~" nor an IPv6 address in brackets)"},
      {"/%2E%2e/x", R"(the path segment "%2E%2e" (character 2) is a dot segment written with escapes: write it )"
                    R"(as "..")"},
      {"/a/.%2E", R"(the path segment ".%2E" (character 4) is a dot segment written with escapes: write it as "..")"},
      {"%2e", R"(the path segment "%2e" (character 1) is a dot segment written with escapes: write it as ".")"},
      {"1x://o.example", R"("1x" is no scheme: a scheme starts with a letter and holds only letters, digits, )"
                         R"("+", "-" and ".")"},
      {"https://o.example:65536/", R"(the port "65536" is not a number from 1 to 65535)"},
      {"https://o.example:+1/", R"(the port "+1" is not a number from 1 to 65535)"},
      {"https://u:p@@o.example/", R"("@" (character 13) ends the user information once: write any other as %40)"},
      {"https://[u]@o.example/", R"("[" (character 9) stands only around an IPv6 address: write it as %5B)"},
      {"/?a]", R"("]" (character 4) stands only around an IPv6 address: write it as %5D)"},
      {"https://[v1.x]/", R"("v1.x" in brackets is no IPv6 address)"},
      // What libcurl 7.74 reads apart from later releases: a scheme without
      // "//" (a relative path to 7.74), a host that ends in a number (an IPv4
      // address in inet_aton's forms to 7.88), a host that ends in a dot
      // (taken off by 8.14 alone), an empty user name or password (dropped
      // from the URL by 7.74).
      {"https:o.example", R"(expected a scheme, "://" and the server's host, as in "https://bans.example.net")"},
      {"mailto:admin", R"(expected a scheme, "://" and the server's host, as in "https://bans.example.net")"},
      {"https://127.1/", R"(the host "127.1" ends in a number but is no IPv4 address of four decimal numbers )"
                         "from 0 to 255"},
      {"//017.0.0.1/", R"(the host "017.0.0.1" ends in a number but is no IPv4 address of four decimal numbers )"
                       "from 0 to 255"},
      {"//0x7f.0.0.1/", R"(the host "0x7f.0.0.1" ends in a number but is no IPv4 address of four decimal )"
                        "numbers from 0 to 255"},
      {"https://1st.example./", R"(the host "1st.example." ends in a dot: write the name without it, as )"
                                R"("1st.example")"},
      {"//./", R"(the host "." ends in a dot: write the name without it)"},
      {"https://@o.example/", R"(the user information before "@" (character 9) is empty: leave the "@" out)"},
      {"https://u:@o.example/", R"(the password after ":" (character 10) is empty: leave the ":" out)"},
  };
  for (const auto& [text, message] : refused) {
    const auto checked = check_url(text);
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error().message, message) << text;
  }
}

} // namespace
} // namespace corvane::net
