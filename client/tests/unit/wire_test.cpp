#include "api/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/action_list.h"
#include "support/version_json.h"

namespace corvane::api {
namespace {

using namespace std::string_literals;

std::string with_version(std::string_view head) { return std::string(head) + support::version_member() + "}"; }

// ---- Request bodies --------------------------------------------------------

// Each request body: the members in the order the server documents, absent
// options and an absent version as null.
TEST(WireToJson, RequestBodies) {
  const time::ZonedDateTime time{.year = 2024, .month = 12, .day = 24, .hour = 18, .offset = 3600};
  struct Case {
    std::string written;
    std::string expected;
  };
  const Case cases[] = {
      {to_json(BanRequest{"10.0.0.1/32", "", std::nullopt, std::nullopt, k_client_version}),
       with_version(R"({"destination_ip":"10.0.0.1/32","jail":"","expire_time":null,"description":null,)")},
      {to_json(BanRequest{"2001:db8::1/64", "sshd", time, "a \"quoted\" word\n", k_client_version}),
       with_version(R"({"destination_ip":"2001:db8::1/64","jail":"sshd","expire_time":"2024-12-24T18:00:00+01:00",)"
                    R"("description":"a \"quoted\" word\n",)")},
      {to_json(UnbanRequest{"192.0.2.7/32", k_client_version}), with_version(R"({"destination_ip":"192.0.2.7/32",)")},
      {to_json(ChangesRequest{k_client_version}), with_version("{")},
      {to_json(ConfirmRequest{{3, 7}, k_client_version}), with_version(R"({"ids":[3,7],)")},
      {to_json(ConfirmRequest{{-4}, k_client_version}), with_version(R"({"ids":[-4],)")},
      {to_json(ConfirmRequest{{}, k_client_version}), with_version(R"({"ids":[],)")},
      {to_json(ConfirmRequest{{INT64_MIN, INT64_MAX}, k_client_version}),
       with_version(R"({"ids":[-9223372036854775808,9223372036854775807],)")},
      {to_json(ChangesRequest{}), R"({"version":null})"},
      {to_json(UnbanRequest{"192.0.2.7/32", std::nullopt}), R"({"destination_ip":"192.0.2.7/32","version":null})"},
      {to_json(ChangesRequest{ClientVersion{-1, 2147483647, 0}}),
       R"({"version":{"major":-1,"minor":2147483647,"patch":0}})"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(test.written, test.expected);
  }
}

// The ids are written by hand: the body must be what a general JSON writer
// makes of the same record, for ids of every length and sign.
TEST(WireToJson, ConfirmIsWhatAGeneralWriterWrites) {
  std::vector<std::int64_t> ids = {0, INT64_MIN, INT64_MAX, INT64_MIN + 1, INT64_MAX - 1};
  for (std::int64_t power = 1; power <= INT64_MAX / 10; power *= 10) {
    for (const std::int64_t id : {power - 1, power, power + 1}) {
      ids.push_back(id);
      ids.push_back(-id);
    }
  }
  for (const auto& version : {std::optional(k_client_version), std::optional(ClientVersion{-1, 2147483647, 0}),
                              std::optional<ClientVersion>()}) {
    nlohmann::ordered_json version_value = nullptr;
    if (version) {
      version_value = {{"major", version->major}, {"minor", version->minor}, {"patch", version->patch}};
    }
    for (const auto& some : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{ids.front()}, ids}) {
      const nlohmann::ordered_json expected = {{"ids", some}, {"version", version_value}};
      EXPECT_EQ(to_json(ConfirmRequest{some, version}), expected.dump()) << some.size();
    }
  }
}

// Only '"', '\\' and the control characters are escaped; '/', DEL and
// non-ASCII text stay as they are.
TEST(WireToJson, EscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"\xC3\xA9/\xC3\xBC", "\xC3\xA9/\xC3\xBC"},
      {"\x1b[0m", "\\u001b[0m"},
      {"\"\\", "\\\"\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x01\x0b\x1f\x7f", "\\u0001\\u000b\\u001f\x7f"},
      {"a\0b"s, "a\\u0000b"},
      {"\xF0\x9F\x98\x80 </script>", "\xF0\x9F\x98\x80 </script>"},
  };
  for (const auto& c : cases) {
    const UnbanRequest request{c.text, std::nullopt};
    EXPECT_EQ(to_json(request), "{\"destination_ip\":\"" + c.written + "\",\"version\":null}") << c.text;
  }
}

// A jail name can hold bytes that are not UTF-8; each bad sequence becomes
// U+FFFD and the body stays valid JSON.
TEST(WireToJson, InvalidUtf8IsReplacedNotThrown) {
  const BanRequest request{"10.0.0.1/32", "jail\xFF\xC3", std::nullopt, "ok \xC3\xA9", std::nullopt};
  EXPECT_EQ(to_json(request),
            "{\"destination_ip\":\"10.0.0.1/32\",\"jail\":\"jail\xEF\xBF\xBD\xEF\xBF\xBD\","
            "\"expire_time\":null,\"description\":\"ok \xC3\xA9\",\"version\":null}");
}

// ---- Reading the answer to "/changes" ---------------------------------------

const Action k_ban_five{5, "ban", "1.2.3.4", "sshd"};

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// The action above with a skipped member "x" holding `value`.
std::string member_nested(const std::string& value) {
  return R"([{"id":5,"action":"ban","ip":"1.2.3.4","jail":"sshd","x":)" + value + "}]";
}

TEST(WireParseActions, ReadsObjectAndArrayElementsInOrder) {
  struct Case {
    std::string body;
    std::vector<Action> actions;
  };
  const std::vector<Case> cases = {
      {"[]", {}},
      {" \r\n\t[ ]\r\n\t ", {}},
      {R"([{"id":5,"action":"ban","ip":"1.2.3.4","jail":"sshd","created":"2024-01-01"}])", {k_ban_five}},
      {R"([[5,"ban","1.2.3.4","sshd"]])", {k_ban_five}},
      {R"([{"jail":"sshd","ip":"1.2.3.4","action":"ban","id":5}])", {k_ban_five}},
      // Unknown members are skipped whatever they hold, nested values too.
      {R"([{"x":{"id":1,"a":[[{"jail":null}]]},"id":5,"y":[1,2,{"z":[]}],"action":"ban",)"
       R"("ip":"1.2.3.4","n":null,"b":true,"f":1.5e3,"jail":"sshd","id2":"5","x":0}])",
       {k_ban_five}},
      {R"([{"id":-4,"action":"unban","ip":"","jail":""},[0,"unban-all","",""],)"
       R"({"id":7,"action":"reboot","ip":"not an address","jail":"j"}])",
       {{-4, "unban", "", ""}, {0, "unban-all", "", ""}, {7, "reboot", "not an address", "j"}}},
      {R"([[9223372036854775807,"a","b","c"],[-9223372036854775808,"a","b","c"],[-0,"a","b","c"]])",
       {{INT64_MAX, "a", "b", "c"}, {INT64_MIN, "a", "b", "c"}, {0, "a", "b", "c"}}},
      // Escapes are decoded, in keys as well as in values.
      {R"([{"\u0069d":1,"action":"b\u0061n","ip":"\u00e9\/\"\\\b\f\n\r\t","jail":"\ud83d\ude00\u0000"}])",
       {{1, "ban", "\xC3\xA9/\"\\\b\f\n\r\t", "\xF0\x9F\x98\x80\0"s}}},
      // 128 levels in all: the list, the element and 126 in a skipped member.
      {member_nested(std::string(126, '[') + std::string(126, ']')), {k_ban_five}},
      {member_nested(repeat("{\"a\":", 126) + "1" + std::string(126, '}')), {k_ban_five}},
      {"[[1,\"\xC3\xA9\",\"\xF0\x9F\x98\x80\",\"\x7f\"]]", {{1, "\xC3\xA9", "\xF0\x9F\x98\x80", "\x7f"}}},
  };
  for (const auto& c : cases) {
    const auto actions = support::read_actions(c.body);
    ASSERT_TRUE(actions.has_value()) << c.body << "\n" << actions.error().message;
    EXPECT_EQ(*actions, c.actions) << c.body;
  }
}

// Each answer fails as a whole; the reason names what was wrong.
TEST(WireParseActions, RejectsWholeAnswer) {
  struct Case {
    std::string body;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      // Shape.
      {R"({"id":5,"action":"ban","ip":"1.2.3.4","jail":"sshd"})", "top-level value is an object"},
      {R"("[]")", "top-level value is a string"},
      {"5", "top-level value is an integer"},
      {"null", "top-level value is null"},
      {"[5]", "element 0 is an integer, not an object or array"},
      {R"([[5,"ban","1.2.3.4","sshd"],"x"])", "element 1 is a string"},
      {R"([[5,"ban","1.2.3.4"]])", "element 0: array element with 3 values, not four"},
      {"[[]]", "element 0: array element with 0 values, not four"},
      {R"([[5,"ban","1.2.3.4","sshd","x"]])", "element 0: array element with more than four values"},
      {R"([[5,"ban","1.2.3.4",["sshd"]]])", "\"jail\" is an array, not a string"},
      // Keys.
      {R"([{"id":5,"action":"ban","ip":"1.2.3.4"}])", "element 0: no \"jail\""},
      {R"([{}])", "element 0: no \"id\""},
      {R"([[5,"ban","1.2.3.4","sshd"],{"id":6,"jail":"j","ip":"1.2.3.4"}])", "element 1: no \"action\""},
      {R"([{"id":5,"action":"ban","ip":"1.2.3.4","jail":"sshd","id":5}])", "element 0: \"id\" given twice"},
      {R"([{"id":5,"action":"ban","ip":"1.2.3.4","jail":"sshd","\u006aail":"x"}])", "\"jail\" given twice"},
      // The id.
      {R"([{"id":5.0,"action":"ban","ip":"1.2.3.4","jail":"sshd"}])", "\"id\" is a number with a fraction"},
      {R"([[1e2,"ban","1.2.3.4","sshd"]])", "\"id\" is a number with a fraction or exponent"},
      {R"([[5E0,"ban","1.2.3.4","sshd"]])", "\"id\" is a number with a fraction or exponent"},
      {R"([[-0.0,"ban","1.2.3.4","sshd"]])", "\"id\" is a number with a fraction or exponent"},
      {R"([{"id":"5","action":"ban","ip":"1.2.3.4","jail":"sshd"}])", "\"id\" is a string, not a 64-bit"},
      {R"([{"id":null,"action":"ban","ip":"1.2.3.4","jail":"sshd"}])", "\"id\" is null"},
      {R"([[true,"ban","1.2.3.4","sshd"]])", "\"id\" is a boolean"},
      {R"([[{},"ban","1.2.3.4","sshd"]])", "\"id\" is an object"},
      {R"([[9223372036854775808,"a","b","c"]])", "\"id\" is an integer out of the 64-bit range"},
      {R"([[18446744073709551616,"a","b","c"]])", "\"id\" is an integer out of the 64-bit range"},
      {R"([[-9223372036854775809,"a","b","c"]])", "\"id\" is an integer out of the 64-bit range"},
      // The texts.
      {R"([{"id":5,"action":"ban","ip":"1.2.3.4","jail":null}])", "\"jail\" is null, not a string"},
      {R"([[5,1,"1.2.3.4","sshd"]])", "\"action\" is an integer, not a string"},
      {R"([[5,"ban",1.5,"sshd"]])", "\"ip\" is a number"},
      {R"([[5,"ban",false,"sshd"]])", "\"ip\" is a boolean"},
      {R"([{"id":5,"action":{"name":"ban"},"ip":"1.2.3.4","jail":"sshd"}])", "\"action\" is an object"},
      // Not JSON, or more than one value.
      {"", "parse error"},
      {"   ", "parse error"},
      {"not json", "parse error"},
      {R"([[1,"a","b","c"],])", "parse error"},
      {"[[5,\"ban\",\"1.2.3.4\",\"sshd\"]", "parse error"},
      {"[] x", "parse error"},
      {"[][]", "parse error"},
      {"[]\f", "parse error"},
      {"[]\v", "parse error"},
      {"[] // comment", "parse error"},
      {"[]\0"s, "parse error"},
      {"[]\0garbage"s, "parse error"},
      {"\xEF\xBB\xBF[]", "byte-order mark"},
      {"[\"\\ud83d\"]", "parse error"},
      {R"([[05,"a","b","c"]])", "parse error"},
      {R"([[5,"ban","1.2.3.4","ss)"
       "\xFF"
       R"(hd"]])",
       "parse error"},
      {R"([[5,"ban","1.2.3.4","ss)"
       "\n"
       R"(hd"]])",
       "parse error"},
      {"[[NaN,\"a\",\"b\",\"c\"]]", "parse error"},
      // Nesting: only skipped members may hold arrays or objects, and then
      // no more than 128 levels deep in all.
      {std::string(100000, '['), "element 0: \"id\" is an array"},
      {member_nested(std::string(127, '[') + std::string(127, ']')), "nested deeper than 128 levels"},
      {member_nested(repeat("{\"a\":", 127) + "1" + std::string(127, '}')), "nested deeper than 128 levels"},
      {member_nested(std::string(100000, '[') + std::string(100000, ']')), "nested deeper than 128 levels"},
      {member_nested(std::string(100000, '[')), "nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    const auto actions = support::read_actions(c.body);
    ASSERT_FALSE(actions.has_value()) << c.body.substr(0, 80);
    EXPECT_NE(actions.error().message.find(c.reason), std::string::npos) << c.body.substr(0, 80) << "\n"
                                                                         << actions.error().message;
  }
}

// Damaging a valid answer in any one byte, or cutting it short anywhere,
// gives a list or a reasoned failure.
TEST(WireParseActions, DamagedAnswersNeverThrow) {
  const std::string body = R"( [{"id":-12,"action":"ban","ip":"2001:db8::1","jail":"ss\u0068d","x":[{"y":1e5}]},)"
                           R"([9,"unban","\ud83d\ude00","\"j\""]] )";
  ASSERT_TRUE(support::read_actions(body).has_value());
  std::size_t accepted = 0;
  for (std::size_t position = 0; position < body.size(); ++position) {
    const auto cut = support::read_actions(std::string_view(body).substr(0, position));
    ASSERT_EQ(cut.has_value(), position + 1 == body.size()) << position;
    for (int byte = 0; byte < 256; ++byte) {
      std::string damaged = body;
      damaged[position] = static_cast<char>(byte);
      const auto actions = support::read_actions(damaged);
      if (actions) {
        ++accepted;
      } else {
        ASSERT_FALSE(actions.error().message.empty());
      }
    }
  }
  EXPECT_GT(accepted, body.size()); // the unchanged byte is among the 256
}

// The list is read again where it is used: every form gives its actions in
// order, as often as asked, and stops where the visitor says so.
TEST(WireParseActions, VisitsInOrderAndStopsWhenAsked) {
  const std::vector<Action> three = {
      {1, "ban", "10.0.0.1", "a"}, {2, "unban", "10.0.0.2", "b"}, {3, "ban", "10.0.0.3", "c"}};
  const std::string_view bodies[] = {
      R"([[1,"ban","10.0.0.1","a"],{"id":2,"action":"unban","ip":"10.0.0.2","jail":"b"},[3,"ban","10.0.0.3","c"]])",
      // Escapes and a nested member.
      R"([[1,"b\u0061n","10.0.0.1","a"],{"id":2,"x":[{}],"action":"unban","ip":"10.0.0.2","jail":"b"},)"
      R"([3,"ban","10.0.0.3","\u0063"]])",
  };
  for (const auto body : bodies) {
    const auto list = ActionList::read(std::string(body));
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->size(), 3u) << body;
    EXPECT_EQ(support::actions_of(*list), three) << body;
    EXPECT_EQ(support::actions_of(*list), three) << body;
    std::vector<std::int64_t> seen;
    list->for_each([&seen](const ActionView& action) {
      seen.push_back(action.id);
      return action.id != 2;
    });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2})) << body;
    // A failure of the visitor's own is not taken for one of the text.
    EXPECT_THROW(list->for_each([](const ActionView&) -> bool { throw std::length_error("visitor"); }),
                 std::length_error)
        << body;
  }
}

TEST(WireParseActions, RoundTripsManyActions) {
  std::string body = "[";
  std::vector<Action> expected;
  for (std::int64_t id = 0; id < 1000; ++id) {
    Action action{id * 7919 - 3'000'000, id % 3 == 0 ? "ban" : "unban", "198.51.100." + std::to_string(id % 256),
                  "jail-with-a-name-longer-than-sso-" + std::to_string(id)};
    body += (id == 0 ? "" : ",");
    body += "{\"id\":" + std::to_string(action.id) + ",\"action\":\"" + action.action + "\",\"ip\":\"" + action.ip +
            "\",\"jail\":\"" + action.jail + "\",\"created\":\"2024-01-01T00:00:00Z\"}";
    expected.push_back(std::move(action));
  }
  body += "]";
  const auto actions = support::read_actions(body);
  ASSERT_TRUE(actions.has_value()) << actions.error().message;
  EXPECT_EQ(*actions, expected);
}

} // namespace
} // namespace corvane::api
