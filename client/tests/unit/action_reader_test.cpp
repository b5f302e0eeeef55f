#include "api/action_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <malloc.h>
#include <string>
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

} // namespace
} // namespace corvane::api
