#include "net/ip_prefix.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::net {
namespace {

TEST(IpPrefix, ReadsBackInItsTextForm) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4/32"},
      {"10.0.0.2/24", "10.0.0.2/24"},
      {"10.1.2.3/255.0.0.0", "10.1.2.3/8"},
      {"10.1.2.3/255.255.255.255", "10.1.2.3/32"},
      {"10.1.2.3/255.255.254.0", "10.1.2.3/23"},
      {"10.1.2.3/0.0.0.0", "10.1.2.3/0"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255/32", "255.255.255.255/32"},
      {"10.1.2.3/08", "10.1.2.3/8"},
      {"2001:DB8:0:0::1", "2001:db8::1/128"},
      {"2001:db8::1/64", "2001:db8::1/64"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001/0", "2001:db8::1/0"},
      {"::", "::/128"},
      {"::1", "::1/128"},
      {"1::", "1::/128"},
      {"fe80::1/10", "fe80::1/10"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
      // A single zero group stays as it is.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1/128"},
      // The longest run of zeros is compressed; on a tie, the first.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1/128"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1/128"},
      {"1:0:0:2:3:4:0:0", "1::2:3:4:0:0/128"},
      // Only IPv4-mapped addresses end in dotted decimal.
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4/128"},
      {"::FFFF:0102:0304/96", "::ffff:1.2.3.4/96"},
      {"0:0:0:0:0:ffff:0.0.0.0", "::ffff:0.0.0.0/128"},
      {"::102:304", "::102:304/128"},
      {"::1.2.3.4", "::102:304/128"},
      {"::ffff:0", "::ffff:0/128"},
      {"::1:ffff:1.2.3.4", "::1:ffff:102:304/128"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304/128"},
  };
  for (const auto& c : cases) {
    const auto prefix = parse_ip_prefix(c.text);
    ASSERT_TRUE(prefix.has_value()) << c.text << ": " << prefix.error().message;
    EXPECT_EQ(prefix->to_string(), c.expected) << c.text;
  }
}

// What a local command gets: fail2ban keeps a host under its bare address and
// a network under its network address, and finds each again by that text
// alone; a network written with host bits would lift the bans around it too.
TEST(IpPrefix, CanonicalTextIsTheBareHostOrTheNetworkAddress) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"203.0.113.7/32", "203.0.113.7"},
      {"203.0.113.7/255.255.255.255", "203.0.113.7"},
      {"198.51.100.0/24", "198.51.100.0/24"},
      {"198.51.100.0/255.255.255.0", "198.51.100.0/24"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/255.255.0.0", "10.1.0.0/16"},
      {"192.0.2.255/25", "192.0.2.128/25"},
      {"192.0.2.255/31", "192.0.2.254/31"},
      {"255.255.255.255/0", "0.0.0.0/0"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::7", "2001:db8::7"},
      {"2001:DB8:0:0::7/128", "2001:db8::7"},
      {"2001:0db8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
      {"2001:DB8:1::/64", "2001:db8:1::/64"},
      {"2001:db8::1/64", "2001:db8::/64"},
      {"2001:db8:abcd:ef01::1/36", "2001:db8:a000::/36"},
      {"2001:db8::ffff/127", "2001:db8::fffe/127"},
      {"ffff::1/1", "8000::/1"},
      {"::/0", "::/0"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"::FFFF:CB00:7109/128", "203.0.113.9"},
      // An IPv4-mapped network within the mapped range is the IPv4 one; a
      // wider one stays IPv6.
      {"::ffff:203.0.113.0/120", "203.0.113.0/24"},
      {"::ffff:203.0.113.77/120", "203.0.113.0/24"},
      {"::ffff:0.0.0.0/96", "0.0.0.0/0"},
      {"::ffff:0:0/95", "::fffe:0:0/95"},
      // fail2ban lists an IPv4-compatible host with its last 32 bits
      // dotted, as inet_ntop writes it, and finds its ban only so; a network
      // it reads on every release only without the dotted tail.
      {"::203.0.113.9", "::203.0.113.9"},
      {"::cb00:7109/128", "::203.0.113.9"},
      {"::1:0", "::0.1.0.0"},
      {"::cb00:7177/120", "::cb00:7100/120"},
      {"::203.0.113.77/120", "::cb00:7100/120"},
      {"::0.0.0.3/127", "::2/127"},
      {"::203.0.113.9/96", "::/96"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) {
    const auto prefix = parse_ip_prefix(c.text);
    ASSERT_TRUE(prefix.has_value()) << c.text << ": " << prefix.error().message;
    EXPECT_EQ(prefix->canonical_text(), c.expected) << c.text;
  }
}

TEST(IpPrefix, KeepsTheAddressAsWrittenWithoutMasking) {
  EXPECT_EQ(parse_ip_prefix("10.1.2.3/8"), (IpPrefix{false, {10, 1, 2, 3}, 8}));
  EXPECT_EQ(parse_ip_prefix("2001:db8::ff/120"),
            (IpPrefix{true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}, 120}));
  // The same 32 bits as IPv4 and as IPv4-mapped IPv6 are different prefixes.
  EXPECT_NE(parse_ip_prefix("1.2.3.4"), parse_ip_prefix("::ffff:1.2.3.4"));
}

TEST(IpPrefix, RejectsEverythingElseWithTheWholeText) {
  const std::string cases[] = {
      "",
      "host.example",
      "10.0.0.0/255.0.255.0",
      "10.0.0.0/0.255.255.255",
      "10.0.0.1/33",
      "1.2.3.4/24/8",
      "1.2.3.4/",
      "/8",
      "1.2.3.4/-1",
      "1.2.3.4/+8",
      "1.2.3.4/0x8",
      "1.2.3.4/ 8",
      "1.2.3.4/99999999999",
      "01.2.3.4",
      "1.2.3",
      "1.2.3.256",
      "1.2.3.4 ",
      " 1.2.3.4",
      "2001:db8::1/129",
      "2001:db8::1/64/64",
      "2001:db8::1/ffff:ffff::",
      "2001:db8::1/255.255.255.0",
      "2001:db8:::1",
      "1:2:3:4:5:6:7:8:9",
      "fe80::1%eth0",
      "::ffff:1.2.3.4.5",
      "[::1]",
  };
  for (const auto& text : cases) {
    const auto prefix = parse_ip_prefix(text);
    ASSERT_FALSE(prefix.has_value()) << text << " gave " << prefix->to_string();
    EXPECT_EQ(prefix.error().message, "invalid address: " + text);
  }
  // The reason is one line that cannot drive a terminal: the text is shown
  // as text from outside.
  const struct {
    std::string text;
    std::string message;
  } shown_cases[] = {
      {std::string("1.2.3.4\0", 8), "invalid address: 1.2.3.4\\u{0}"},
      {std::string("1.2.3.4\0/8", 10), "invalid address: 1.2.3.4\\u{0}/8"},
      {"1.2.3.4\n<0>x\x1b[31m", "invalid address: 1.2.3.4\\n<0>x\\u{1b}[31m"},
  };
  for (const auto& c : shown_cases) {
    const auto prefix = parse_ip_prefix(c.text);
    ASSERT_FALSE(prefix.has_value()) << c.text << " gave " << prefix->to_string();
    EXPECT_EQ(prefix.error().message, c.message);
  }
}

} // namespace
} // namespace corvane::net
