#include "api/action_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <malloc.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/action_list.h"
#include "support/general_reading.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's runtime has it; GCC installs no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace corvane::api {
namespace {

using namespace std::string_literals;

std::optional<std::vector<Action>> read(std::string_view body) { return support::visited_by(read_actions, body); }

// The bytes of the heap in use: glibc's count, or AddressSanitizer's, whose
// allocator takes the place of glibc's. Either counts what was asked for and
// not given back, whatever the time or the load.
std::ptrdiff_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<std::ptrdiff_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::ptrdiff_t>(info.uordblks + info.hblkhd);
#endif
}

TEST(ActionReader, ReadsTheFormsServersWrite) {
  struct Case {
    std::string body;
    std::vector<Action> actions;
  };
  const std::vector<Case> cases = {
      {"[]", {}},
      {" \r\n\t[ \n]\t\r\n ", {}},
      {R"([{"id":5,"action":"ban","ip":"1.2.3.4","jail":"sshd"}])", {{5, "ban", "1.2.3.4", "sshd"}}},
      {R"( [ { "jail" : "" , "ip":"" ,"action":"unban-all", "id" : -0 } , [7,"x","~ )"
       "\x7f"
       R"(","{}[],:"] ] )",
       {{0, "unban-all", "", ""}, {7, "x", "~ \x7f", "{}[],:"}}},
      // Members of no interest, of any scalar kind and repeated, are skipped.
      {R"([{"x":"y","id":9223372036854775807,"n":null,"t":true,"f":false,"action":"a","x":-0.5E+3,)"
       R"("ip":"b","big":18446744073709551616,"e":1e-7,"jail":"c","z":0}])",
       {{INT64_MAX, "a", "b", "c"}}},
      {R"([[-9223372036854775808,"ban","2001:db8::1","nginx-http-auth"]])",
       {{INT64_MIN, "ban", "2001:db8::1", "nginx-http-auth"}}},
      // A name written in escapes alone is still the field's name; a longer
      // one, whatever it holds, is another member's.
      {R"([{"action":"ban","id":1,"ip":"b","jail":"c"}])", {{1, "ban", "b", "c"}}},
      {R"([{"id":1,"action":"a","ip":"b","jail":"c","action ":"x"}])", {{1, "a", "b", "c"}}},
  };
  for (const auto& c : cases) {
    const auto actions = read(c.body);
    ASSERT_TRUE(actions.has_value()) << c.body;
    EXPECT_EQ(*actions, c.actions) << c.body;
  }
}

// Escapes, text beyond ASCII, nested members and malformed texts: the reader
// decides each as a general JSON parser does.
TEST(ActionReader, DecidesAsAGeneralParserDoes) {
  const auto member = [](const std::string& value) {
    return R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","x":)" + value + "}]";
  };
  struct Case {
    std::string body;
    bool valid;
  };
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
      // Numbers in skipped members: what a double holds is taken, what
      // overflows it is refused, as a general parser's strtod makes it
      // infinite; too small a number reads as zero.
      {member("1e308"), true},
      {member("-1.7976931348623157e308"), true},
      {member("1.7976931348623158e308"), true},
      {member("1.7976931348623159e308"), false},
      {member("17976931348623159" + std::string(292, '0')), false},
      {member("0.00017976931348623159e312"), false},
      {member("1e400"), false},
      {member("-1E+400"), false},
      {member("1e99999999999999999999999"), false},
      {member("1e-400"), true},
      {member("0e99999"), true},
      {member("1" + std::string(400, '0') + "e-100"), true},
      {member("18446744073709551616"), true},
      // Strings: escapes and UTF-8 checked wherever they stand.
      {member(R"("\ud83d\ude00")"), true},
      {member(R"("\ud83d")"), false},
      {member(R"("\ude00")"), false},
      {member(R"("\ud83d\u0041")"), false},
      {member(R"("\x41")"), false},
      {member(R"("\u00G1")"), false},
      {member("\"\xC3\""), false},
      {member("\"\xED\xA0\x80\""), false},
      {member("\"\xF4\x90\x80\x80\""), false},
      {member("\"\xC0\xAF\""), false},
      {member("\"\x7F\""), true},
      {member("[\"\x01\"]"), false},
      {member(R"({"\u0000":[true,false,null,{}]})"), true},
      // Member names too long to name a field are checked all the same.
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","\t)" + std::string(40, 'k') + R"(":1}])", true},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","\t)" + std::string(40, 'k') + R"(\x":1}])", false},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","\t)" + std::string(40, 'k') + "\xC3\":1}]", false},
      {R"([{"id":1,"action":"ban","ip":"1.2.3.4","jail":"sshd","\t)" + std::string(40, 'k') + R"(\ud83d":1}])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.body).has_value(), c.valid) << c.body.substr(0, 100);
    EXPECT_EQ(support::general_reading(c.body).actions.has_value(), c.valid || c.body.starts_with("\xEF\xBB\xBF"))
        << c.body.substr(0, 100);
  }
}

// A text that the reader decodes is given back once its element has been
// visited, before the next: nothing large that it decoded stays beside the
// commands of the actions after it.
TEST(ActionReader, GivesBackWhatItDecodedBeforeTheNextElement) {
  constexpr std::ptrdiff_t k_large = std::ptrdiff_t{4} << 20;
  // Decoded to one byte more than k_large: a tab, then the rest.
  const std::string escaped = "\\t" + std::string(k_large, 'x');
  std::string accented;
  while (std::ssize(accented) < k_large) {
    accented += "\xC3\xA9";
  }
  const std::string next = R"(,[2,"ban","192.0.2.2","sshd"]])";
  const struct {
    const char* name;
    std::string body;
    bool decoded; // false: never decoded at all
  } cases[] = {
      {"an escaped action name", R"([[1,")" + escaped + R"(","192.0.2.1","sshd"])" + next, true},
      {"an escaped ip", R"([{"id":1,"action":"ban","ip":")" + escaped + R"(","jail":"sshd"})" + next, true},
      {"a jail of non-ASCII text", R"([[1,"ban","192.0.2.1",")" + accented + R"("])" + next, true},
      {"the escaped name of a member of no interest",
       R"([{"id":1,"action":"ban","ip":"192.0.2.1","jail":"sshd",")" + escaped + R"(":null})" + next, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::ptrdiff_t, 2> grown{};
    std::size_t visited = 0;
    const ActionVisitor visit = [&](const ActionView&) {
      grown.at(visited++) = heap_in_use();
      return true;
    };
    const std::ptrdiff_t before = heap_in_use();
    ASSERT_TRUE(read_actions(c.body, visit));
    ASSERT_EQ(visited, 2U);
    if (c.decoded) {
      // The measure sees the text while its element is visited.
      EXPECT_GE(grown[0] - before, k_large);
    } else {
      EXPECT_LT(grown[0] - before, k_large / 8);
    }
    EXPECT_LT(grown[1] - before, k_large / 8) << "a decoded text is kept after its element";
  }
}

// Changing any one byte of an answer, or cutting it short: the reader takes
// exactly what a general JSON parser takes, and reads it the same way.
TEST(ActionReader, AgreesWithAGeneralParserOnDamagedAnswers) {
  const std::string body =
      R"( [{"id":-12,"action":"ban","ip":"2001:db8::1","jail":"s\u0073hd","x":[-1.5e+3,{"y":null}]},)"
      R"([9,"unban","10.0.0.1","\u00e9t\u00e9"],{"n":true,"jail":"j","ip":"\ud83d\ude00","action":")"
      "\xC3\xA9"
      R"(","id":0}] )";
  ASSERT_TRUE(read(body).has_value());
  std::size_t accepted = 0;
  const auto check = [&](const std::string& text) {
    const auto actions = read(text);
    accepted += actions.has_value() ? 1 : 0;
    ASSERT_EQ(actions, support::general_reading(text).actions) << text;
  };
  for (std::size_t position = 0; position < body.size(); ++position) {
    check(body.substr(0, position));
    for (int byte = 0; byte < 256; ++byte) {
      std::string damaged = body;
      damaged[position] = static_cast<char>(byte);
      check(damaged);
    }
  }
  EXPECT_GT(accepted, body.size()); // the unchanged byte is among the 256
}

// ---- The list, read whole and visited again -------------------------------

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

TEST(ActionListRead, ReadsObjectAndArrayElementsInOrder) {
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
TEST(ActionListRead, RejectsWholeAnswer) {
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
TEST(ActionListRead, DamagedAnswersNeverThrow) {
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
TEST(ActionListRead, VisitsInOrderAndStopsWhenAsked) {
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

TEST(ActionListRead, RoundTripsManyActions) {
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
