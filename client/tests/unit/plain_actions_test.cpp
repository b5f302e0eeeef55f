/*
 * Checks a fast JSON reader for lists of actions that takes only a plain subset of the format and
 * leaves the rest to a full reader. Fixed bodies show what it takes and what it must decline, and
 * for the declined ones also what the full reader decides. The last test damages a valid body byte
 * by byte and compares each result the fast reader still gives with that of nlohmann::json.
 * Declining is no error here; reading something differently would be.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/plain_actions.h"
#include "api/wire.h"
#include "support/action_list.h"

namespace corvane::api {
namespace {

using namespace std::string_literals;

// Collects the visited actions into a list, so that a declined body, which gives nothing, stays
// distinct from an empty list of actions.
std::optional<std::vector<Action>> plain_actions(std::string_view body) {
  return testing::visited_by(read_plain_actions, body);
}

TEST(PlainActions, ReadsThePlainForm) {
  struct Case {
    std::string body;
    std::vector<Action> actions;
  };
  // An action is either an object with its members in any order or a list of exactly id, action,
  // ip and jail. The raw string is interrupted to insert a real 0x7f byte, which JSON allows
  // unescaped. The skipped number 18446744073709551616 is 2^64 and fits no 64-bit integer, yet it
  // must not spoil the action around it.
  const std::vector<Case> cases = {
      {"[]", {}},
      {" \r\n\t[ \n]\t\r\n ", {}},
      {R"([{"id":5,"action":"ban","ip":"1.2.3.4","jail":"sshd"}])", {{5, "ban", "1.2.3.4", "sshd"}}},
      {R"( [ { "jail" : "" , "ip":"" ,"action":"unban-all", "id" : -0 } , [7,"x","~ )" "\x7f" R"(","{}[],:"] ] )",
       {{0, "unban-all", "", ""}, {7, "x", "~ \x7f", "{}[],:"}}},
      // Members of no interest, of any scalar kind and repeated, are skipped.
      {R"([{"x":"y","id":9223372036854775807,"n":null,"t":true,"f":false,"action":"a","x":-0.5E+3,)"
       R"("ip":"b","big":18446744073709551616,"e":1e-7,"jail":"c","z":0}])",
       {{INT64_MAX, "a", "b", "c"}}},
      {R"([[-9223372036854775808,"ban","2001:db8::1","nginx-http-auth"]])",
       {{INT64_MIN, "ban", "2001:db8::1", "nginx-http-auth"}}},
  };
  for (const auto& c : cases) {
    const auto actions = plain_actions(c.body);
    ASSERT_TRUE(actions.has_value()) << c.body;
    EXPECT_EQ(*actions, c.actions) << c.body;
  }
}

// Valid or not, these are for the full reader, which still decides them.
TEST(PlainActions, LeavesEverythingElseToTheFullReader) {
  struct Case {
    std::string body;
    // What the full reader makes of the body; the fast one has to decline it either way.
    bool valid;
  };
  // The valid bodies hold escapes, bytes beyond ASCII or nested values. Among the others are ids
  // one past either end of the 64-bit range, such as 9223372036854775808. The s suffix keeps the
  // zero byte at the end of one body, which would otherwise be lost in the conversion to
  // std::string.
  const std::vector<Case> cases = {
      {R"([{"id":1,"action":"b\u0061n","ip":"1.2.3.4","jail":"sshd"}])", true},
      {R"([{"i\u0064":1,"action":"ban","ip":"1.2.3.4","jail":"sshd"}])", true},
      {"[{\"id\":1,\"action\":\"ban\",\"ip\":\"1.2.3.4\",\"jail\":\"\xC3\xA9t\xC3\xA9\"}]", true},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","x":{"y":1}}])", true},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","x":[]}])", true},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","x":"\\"}])", true},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","id":1}])", false},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4"}])", false},
      {R"([{}])", false},
      {R"([[1,"ban","1.2.3.4"]])", false},
      {R"([[1,"ban","1.2.3.4","sshd","x"]])", false},
      {R"([[01,"ban","1.2.3.4","sshd"]])", false},
      {R"([[-,"ban","1.2.3.4","sshd"]])", false},
      {R"([[1.0,"ban","1.2.3.4","sshd"]])", false},
      {R"([[1e2,"ban","1.2.3.4","sshd"]])", false},
      {R"([[9223372036854775808,"ban","1.2.3.4","sshd"]])", false},
      {R"([[-9223372036854775809,"ban","1.2.3.4","sshd"]])", false},
      {R"([["1","ban","1.2.3.4","sshd"]])", false},
      {R"([[1,null,"1.2.3.4","sshd"]])", false},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","x":1.}])", false},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","x":.5}])", false},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","x":+1}])", false},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","x":01}])", false},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","x":1e}])", false},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","x":nul}])", false},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd",}])", false},
      {R"([[1,"ban","1.2.3.4","sshd"],])", false},
      {"[[1,\"ban\",\"1.2.3.4\",\"ss\thd\"]]", false},
      {"[[1,\"ban\",\"1.2.3.4\",\"sshd\"]]\0"s, false},
      {"\xEF\xBB\xBF[]", false},
      {"[] x", false},
      {"[]\f", false},
      {"[", false},
      {"", false},
      {"{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(plain_actions(c.body).has_value()) << c.body;
    EXPECT_EQ(testing::read_actions(c.body).has_value(), c.valid) << c.body;
  }
}

// The actions of a JSON document that a general parser read, for elements
// of exactly the accepted shapes; nothing otherwise.
std::optional<std::vector<Action>> general_reading(const std::string& text) {
  // With false as the third argument a syntax error gives a discarded value instead of an
  // exception, which suits input that is mostly damaged.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_array()) {
    return std::nullopt;
  }
  std::vector<Action> actions;
  for (const auto& element : document) {
    const bool is_list = element.is_array() && element.size() == 4;
    // Members are looked up by name below, and value() throws on anything but an object, so other
    // kinds have to leave here.
    if (!is_list && !element.is_object()) {
      return std::nullopt;
    }
    // A missing member becomes a JSON null, which the type check below refuses. The conditional
    // yields a temporary, and binding it to the reference keeps it alive for the rest of the loop
    // body.
    const auto& id = is_list ? element[0] : element.value("id", nlohmann::json());
    const auto& action = is_list ? element[1] : element.value("action", nlohmann::json());
    const auto& ip = is_list ? element[2] : element.value("ip", nlohmann::json());
    const auto& jail = is_list ? element[3] : element.value("jail", nlohmann::json());
    if (!id.is_number_integer() || !action.is_string() || !ip.is_string() || !jail.is_string()) {
      return std::nullopt;
    }
    actions.push_back({id.get<std::int64_t>(), action.get<std::string>(), ip.get<std::string>(),
                       jail.get<std::string>()});
  }
  return actions;
}

// Changing any one byte of a plain answer, or cutting it short: whatever the
// fast reader still takes, a general JSON parser reads the same way.
TEST(PlainActions, AgreesWithAGeneralParserOnDamagedAnswers) {
  const std::string body = R"( [{"id":-12,"action":"ban","ip":"2001:db8::1","jail":"sshd","x":-1.5e+3},)"
                           R"([9,"unban","10.0.0.1",""],{"n":null,"jail":"j","ip":"i","action":"a","id":0}] )";
  ASSERT_EQ(plain_actions(body), general_reading(body));
  std::size_t accepted = 0;
  // The comparison runs one way only: a text that the fast reader declines is not held against it,
  // even where the general parser accepts it.
  const auto check = [&](const std::string& text) {
    const auto plain = plain_actions(text);
    if (plain) {
      ++accepted;
      ASSERT_EQ(plain, general_reading(text)) << text;
    }
  };
  for (std::size_t position = 0; position < body.size(); ++position) {
    check(body.substr(0, position));
    // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
    for (int byte = 0; byte < 256; ++byte) {
      std::string damaged = body;
      damaged[position] = static_cast<char>(byte);
      check(damaged);
    }
  }
  // The unchanged byte alone gives one accepted text per position, so the count must exceed that:
  // some real changes have to be accepted too, such as 8 for the id 9. Otherwise the comparison
  // would have covered nothing but the original body.
  EXPECT_GT(accepted, body.size()); // the unchanged byte is among the 256
}

} // namespace
} // namespace corvane::api
