/*
 * Checks how an action's ip and jail are accepted, rewritten or refused under each IpRule. Both
 * tests are tables: one holds the values that come out, the other the exact message of a refusal.
 * The two helpers build an action and pass it to check_action(), so a case states only what
 * matters to it.
 */
#include "ops/action_check.h"

#include <gtest/gtest.h>

#include <string>

#include "api/wire.h"

namespace corvane::ops {
namespace {

using namespace std::string_literals;

// The id and the action name are the same in each case, so the outcome rests on the ip, the jail
// and the rule passed beside them.
api::Action action(std::string ip, std::string jail = "sshd") { return {17, "ban", std::move(ip), std::move(jail)}; }

std::expected<ActionValues, Error> check(const api::Action& action, IpRule rule) {
  return check_action({action.id, action.action, action.ip, action.jail}, rule);
}

TEST(CheckAction, GivesAnAddressInTheFormFail2banKeepsIt) {
  const struct {
    std::string ip;
    std::string filled;
  } cases[] = {
      // Every form is in the tests of the addresses' canonical text.
      {"203.0.113.7/32", "203.0.113.7"},
      {"198.51.100.0/255.255.255.0", "198.51.100.0/24"},
      {"2001:DB8::7/128", "2001:db8::7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(action(c.ip), IpRule::Address), (ActionValues{c.filled, "sshd"})) << c.ip;
  }
  // unban-all takes its value as received.
  EXPECT_EQ(check(action("203.0.113.7/32", ""), IpRule::AsReceived), (ActionValues{"203.0.113.7/32", ""}));
  EXPECT_EQ(check(action("*", "all jails"), IpRule::AsReceived), (ActionValues{"*", "all jails"}));
}

// The cases also fix the order of the checks. "-\n" is refused for its dash, not its newline; 300
// digits are refused for length, not for being no address; and the 257-byte jail for length, not
// for its newline.
TEST(CheckAction, RefusesValuesThatCouldChangeWhatRunsOrWhatIsShown) {
  // Exactly at the limit, so accepted as it stands; two more bytes make the refused jail of 257.
  const std::string longest(k_max_value_bytes, 'j');
  const struct {
    api::Action action;
    IpRule rule;
    std::string reason; // empty: accepted
  } cases[] = {
      {action("--all"), IpRule::Address, R"(ip "--all" starts with "-")"},
      {action("--all"), IpRule::AsReceived, R"(ip "--all" starts with "-")"},
      {action("203.0.113.7", "-h"), IpRule::Address, R"(jail "-h" starts with "-")"},
      {action("203.0.113.7\nRunning command x"), IpRule::Address,
       R"(ip "203.0.113.7\nRunning command x" holds a control character)"},
      {action("203.0.113.7\r"), IpRule::AsReceived, R"(ip "203.0.113.7\r" holds a control character)"},
      {action("203.0.113.7\0"s), IpRule::Address, R"(ip "203.0.113.7\u{0}" holds a control character)"},
      {action("203.0.113.7", "ss\x1b[2Jh"), IpRule::Address, R"(jail "ss\u{1b}[2Jh" holds a control character)"},
      {action("203.0.113.7", "a\tb"), IpRule::Address, "jail \"a\tb\" holds a control character"},
      {action("203.0.113.7", "del\x7f"), IpRule::AsReceived, R"(jail "del\u{7f}" holds a control character)"},
      // The first fault of `ip` is told, and `ip` before `jail`.
      {action("-\n", "-"), IpRule::Address, R"(ip "-\n" starts with "-")"},
      {action(std::string(300, '1')), IpRule::Address, "ip is longer than 255 bytes (300)"},
      {action("203.0.113.7", longest + "-\n"), IpRule::Address, "jail is longer than 255 bytes (257)"},
      {action("203.0.113.7", longest), IpRule::Address, ""},
      // Only ban and unban need an address.
      {action("host.example"), IpRule::Address, R"(ip "host.example" is not an address or network)"},
      {action(""), IpRule::Address, R"(ip "" is not an address or network)"},
      {action("203.0.113.7 "), IpRule::Address, R"(ip "203.0.113.7 " is not an address or network)"},
      {action("203.0.113.7/33"), IpRule::Address, R"(ip "203.0.113.7/33" is not an address or network)"},
      {action("10.0.0.0/255.0.255.0"), IpRule::Address, R"(ip "10.0.0.0/255.0.255.0" is not an address or network)"},
      {action("blåbær \xc2\x9b"), IpRule::Address, "ip \"blåbær \\u{9b}\" is not an address or network"},
      // A ban of every address is one fail2ban keeps as a single address;
      // an unban of every address lifts every ban.
      {action("0.0.0.0/0"), IpRule::AddressToBan, R"(ip "0.0.0.0/0" is every address, which fail2ban cannot ban)"},
      {action("10.9.9.9/0"), IpRule::AddressToBan, R"(ip "10.9.9.9/0" is every address, which fail2ban cannot ban)"},
      {action("::/0"), IpRule::AddressToBan, R"(ip "::/0" is every address, which fail2ban cannot ban)"},
      {action("::ffff:0.0.0.0/96"), IpRule::AddressToBan,
       R"(ip "::ffff:0.0.0.0/96" is every address, which fail2ban cannot ban)"},
      {action("0.0.0.0/1"), IpRule::AddressToBan, ""},
      {action("0.0.0.0/0"), IpRule::Address, ""},
      {action("host.example"), IpRule::AsReceived, ""},
      {action(""), IpRule::AsReceived, ""},
  };
  for (const auto& c : cases) {
    const auto checked = check(c.action, c.rule);
    // An accepted action counts as an empty message, so one comparison catches a wrong reason, a
    // missing refusal and an unexpected one.
    EXPECT_EQ(checked ? "" : checked.error().message, c.reason) << c.action.ip << " / " << c.action.jail;
  }
}

} // namespace
} // namespace corvane::ops
