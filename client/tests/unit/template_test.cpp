/*
 * Runs expand_template over tables of templates and compares what comes back, expansion or
 * failure, with the text each row expects. check_cases takes the rows one by one through outcome,
 * which folds both kinds of result into one string, so a single comparison covers success and
 * failure alike. The tables go from plain substitution through padding and cutting, multi-byte and
 * malformed text, to the failure texts and which fault is reported when a template has several.
 * The size limit is tested on expand_template directly, because there the length and the error
 * kind matter, not the whole text.
 */
#include "enforce/template.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::enforce {
namespace {

const TemplateValues k_action{{"ip", "192.0.2.7"}, {"jail", "sshd"}};

struct Case {
  std::string_view templ;
  // The expanded text, or (when `error` is set) the failure's text.
  std::string_view output = {};
  // Empty means that the expansion must succeed, so a row with neither text expects an empty
  // result, as `{ip:.0}` does.
  std::string_view error = {};
  TemplateValues values = k_action;
};

// The expansion as one comparable text: the result, or "error: " and the
// failure's text.
std::string outcome(std::string_view templ, const TemplateValues& values) {
  const auto expanded = expand_template(templ, values);
  // The prefix keeps a failure from passing for an expansion that happens to yield the same words.
  return expanded ? *expanded : "error: " + expanded.error().text();
}

// EXPECT lets the remaining rows run after a mismatch. All rows of a table fail at the same source
// line, so the message quotes the template to tell which one it was.
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string expected = c.error.empty() ? std::string(c.output) : "error: " + std::string(c.error);
    EXPECT_EQ(outcome(c.templ, c.values), expected) << "template «" << c.templ << "»";
  }
}

// A value goes in as it stands and is not scanned again: "}}{" keeps both its closing braces,
// though the same pair in a template shrinks to one.
TEST(ExpandTemplate, FillsPlaceholdersAndReducesDoubledBraces) {
  check_cases({
      {.templ = "{ip}", .output = "192.0.2.7"},
      {.templ = "{ip:}", .output = "192.0.2.7"},
      {.templ = "--ip={ip}", .output = "--ip=192.0.2.7"},
      {.templ = "{ip}{jail}", .output = "192.0.2.7sshd"},
      {.templ = "{ip}-{ip}", .output = "192.0.2.7-192.0.2.7"},
      {.templ = "no placeholders at all", .output = "no placeholders at all"},
      {.templ = "", .output = ""},
      {.templ = "{{ip}}", .output = "{ip}"},
      {.templ = "a}}b", .output = "a}b"},
      {.templ = "{{", .output = "{"},
      {.templ = "}}", .output = "}"},
      {.templ = "{{}}", .output = "{}"},
      {.templ = "{jail}", .output = "a{b}", .values = {{"jail", "a{b}"}}},
      {.templ = "{jail:>6}", .output = "  a{b}", .values = {{"jail", "a{b}"}}},
      {.templ = "{jail}", .output = "}}{", .values = {{"jail", "}}{"}}},
      {.templ = "{ip address}", .output = "x", .values = {{"ip address", "x"}}},
  });
}

// Precision cuts before width pads: `{ip:-<5.3}` first makes "192", then adds two dashes. Text
// goes left by default, and centring puts the odd character on the right: `{jail:*^7}` has 3 to
// spare, one before and two after. The huge width is 2^64 - 1, which still parses but goes beyond
// the size limit, even though the precision would leave two characters.
TEST(ExpandTemplate, FormatsTextByFillAlignmentWidthAndPrecision) {
  check_cases({
      {.templ = "{jail:>6}", .output = "  sshd"},
      {.templ = "{jail:<6}", .output = "sshd  "},
      {.templ = "{jail:6}", .output = "sshd  "},
      {.templ = "{jail:^7}", .output = " sshd  "},
      {.templ = "{jail:*^7}", .output = "*sshd**"},
      {.templ = "{jail:x>2}", .output = "sshd"},
      {.templ = "{jail:04}", .output = "sshd"},
      {.templ = "{jail:0<6}", .output = "sshd00"},
      {.templ = "{ip:>>12}", .output = ">>>192.0.2.7"},
      {.templ = "{ip:.3}", .output = "192"},
      {.templ = "{ip:.0}", .output = ""},
      {.templ = "{ip:-<5.3}", .output = "192--"},
      {.templ = "{ip:s}", .output = "192.0.2.7"},
      {.templ = "{ip:12s}", .output = "192.0.2.7   "},
      {.templ = "{ip:18446744073709551615.2}",
       .error = "Invalid(width too large: an expanded text holds at most 1048576 bytes)"},
  });
}

TEST(ExpandTemplate, CountsCharactersNotBytes) {
  // Three characters in six bytes of UTF-8. Counting bytes would leave `{jail:5}` without padding
  // and make `{jail:.2}` keep "ä" alone.
  const TemplateValues two_byte{{"jail", "äöü"}};
  check_cases({
      {.templ = "{jail:5}", .output = "äöü  ", .values = two_byte},
      {.templ = "{jail:>5}", .output = "  äöü", .values = two_byte},
      {.templ = "{jail:3}", .output = "äöü", .values = two_byte},
      {.templ = "{jail:.2}", .output = "äö", .values = two_byte},
      {.templ = "{jail:_^4.1}", .output = "_ä__", .values = two_byte},
      {.templ = "{jail:.1}", .output = "😀", .values = {{"jail", "😀x"}}},
      {.templ = "{jail:→>6}", .output = "→→sshd"},
      {.templ = "{jail:😀^7}", .output = "😀sshd😀😀"},
      {.templ = "é{jail}ß", .output = "ésshdß"},
      {.templ = "{jail:é}", .error = "Invalid(Invalid format specifier)"},
  });
}

// "\xed\xa0\x80" has the shape of a three-byte character but encodes a surrogate, which UTF-8
// forbids, so it counts as three and `.1` keeps its first byte only. A stray byte can serve as the
// fill too.
TEST(ExpandTemplate, PassesBytesThatAreNotUtf8ThroughAsOneCharacterEach) {
  check_cases({
      {.templ = "\xff-{ip}\xc3", .output = "\xff-192.0.2.7\xc3"},
      {.templ = "{jail:4}", .output = "\xfe\xc0  ", .values = {{"jail", "\xfe\xc0"}}},
      {.templ = "{jail:.1}", .output = "\xed", .values = {{"jail", "\xed\xa0\x80"}}},
      {.templ = "{jail:\xff>6}", .output = "\xff\xffsshd"},
  });
}

// Names match exactly, case and blanks included: `{ ip}` looks up " ip", hence the two spaces in
// its message. 18446744073709551616 is 2^64, one more than the largest number that parses. Zero
// padding is refused here at width 6, where "sshd" needs filling, while `{jail:04}` succeeds above
// because nothing is to be filled.
TEST(ExpandTemplate, ReportsEachFailureWithItsKindAndText) {
  check_cases({
      {.templ = "{i{p}", .error = "Invalid(extra { found)"},
      {.templ = "ip}", .error = "Invalid(Single '}' encountered in format string)"},
      {.templ = "}x", .error = "Invalid(Single '}' encountered in format string)"},
      {.templ = "}", .error = "Invalid(Single '}' encountered in format string)"},
      {.templ = "{ip", .error = "Invalid(Expected '}' before end of string)"},
      {.templ = "{", .error = "Invalid(Expected '}' before end of string)"},
      {.templ = "{}", .error = "Invalid(must specify identifier)"},
      {.templ = "{:>5}", .error = "Invalid(must specify identifier)"},
      {.templ = "{ip:18446744073709551616}", .error = "Invalid(overflow error when parsing width)"},
      {.templ = "{ip:.}", .error = "Invalid(Format specifier missing precision)"},
      {.templ = "{ip:.18446744073709551616}", .error = "Invalid(overflow error when parsing precision)"},
      {.templ = "{ip:ss}", .error = "Invalid(Invalid format specifier)"},
      {.templ = "{ip:a:b}", .error = "Invalid(Invalid format specifier)"},
      {.templ = "{ip:d}", .error = "TypeError(Invalid type specifier: 'd')"},
      {.templ = "{ip:\t}", .error = "TypeError(Invalid type specifier: '\\t')"},
      {.templ = std::string_view("{ip:\x01}"), .error = "TypeError(Invalid type specifier: '\\x01')"},
      {.templ = "{ip:,x}", .error = "Invalid(Invalid comma type: x)"},
      {.templ = "{IP}", .error = "KeyError(Invalid key: IP)"},
      {.templ = "{ ip}", .error = "KeyError(Invalid key:  ip)"},
      {.templ = "{id}", .error = "KeyError(Invalid key: id)"},
      {.templ = "{action}", .error = "KeyError(Invalid key: action)"},
      {.templ = "{ip:x}", .error = "TypeError(Unknown format code Some('x') for object of type 'str')"},
      {.templ = "{ip:#}", .error = "TypeError(Alternate form (#) not allowed in string format specifier)"},
      {.templ = "{ip:,}", .error = "TypeError(Cannot specify ',' with 's')"},
      {.templ = "{ip:+}", .error = "TypeError(Sign not allowed in string format specifier)"},
      {.templ = "{jail:06}", .error = "Invalid(sign aware zero padding and Align '=' not yet supported)"},
      {.templ = "{jail:=6}", .error = "Invalid(sign aware zero padding and Align '=' not yet supported)"},
      {.templ = "{jail:<06}", .error = "Invalid(sign aware zero padding and Align '=' not yet supported)"},
  });
}

// Each template but the single-fault ones could fail in more than one way, so the text shows which
// check came first. In `{id}{` the unknown name is reported before the scan reaches the unclosed
// brace, so placeholders are resolved as they are met, not after the whole template has been
// parsed.
TEST(ExpandTemplate, TheFirstFaultMetWins) {
  check_cases({
      // Scanning faults where their character stands.
      {.templ = "{id}{", .error = "KeyError(Invalid key: id)"},
      {.templ = "{ip}}x{id}", .error = "Invalid(Single '}' encountered in format string)"},
      // A pending "}" pairs with the next "}" even inside a placeholder.
      {.templ = "}{}", .error = "Invalid(Expected '}' before end of string)"},
      {.templ = "}{{", .error = "Invalid(Single '}' encountered in format string)"},
      // The format is read before the name is looked up.
      {.templ = "{id:d}", .error = "TypeError(Invalid type specifier: 'd')"},
      {.templ = "{id:x}", .error = "KeyError(Invalid key: id)"},
      {.templ = "{ip:,d}", .error = "TypeError(Invalid type specifier: 'd')"},
      // Formatting checks the type, then "#", then ",", then the sign.
      {.templ = "{ip:+#,e}", .error = "TypeError(Unknown format code Some('e') for object of type 'str')"},
      {.templ = "{ip:+#,}", .error = "TypeError(Alternate form (#) not allowed in string format specifier)"},
      {.templ = "{ip:+,}", .error = "TypeError(Cannot specify ',' with 's')"},
  });
}

TEST(ExpandTemplate, PadsUpToTheSizeLimitAndRefusesBeyondIt) {
  // 1048576, the number that the failure's text names as the most bytes an expanded text holds.
  constexpr std::size_t k_limit = std::size_t{1} << 20;
  const std::string width = std::to_string(k_limit);
  const auto filled = expand_template("{jail:" + width + "}", k_action);
  // Stops the test here on a failure, since the lines below read the expanded text.
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(filled->size(), k_limit);
  // The value stays at the start and the padding follows, so reaching the full size has not
  // displaced it.
  EXPECT_EQ(filled->substr(0, 5), "sshd ");

  // The same width that just passed, now after one literal byte: 1 + 1048576 is one over. The
  // limit thus holds for the whole expanded text, not for each placeholder by itself.
  const auto too_wide = expand_template("a{jail:" + width + "}", k_action);
  ASSERT_FALSE(too_wide.has_value());
  EXPECT_EQ(too_wide.error().kind, TemplateError::Kind::Invalid);
}

} // namespace
} // namespace corvane::enforce
