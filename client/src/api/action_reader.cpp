#include "api/action_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "core/utf8.h"

namespace corvane::api {
namespace {

// Indexes into k_action_fields; Other is any key of no interest.
enum Field : unsigned { Id, Name, Ip, Jail, Other };
static_assert(Other == k_action_fields.size());

// The longest text in the body that may still name a field: an escape
// stands for one byte at least and takes at most six ("\u0061").
constexpr std::size_t k_longest_field_key = [] {
  std::size_t longest = 0;
  for (const std::string_view name : k_action_fields) {
    longest = std::max(longest, name.size());
  }
  return 6 * longest;
}();

// What a value is, as far as the checks of a field care.
enum class Kind : std::uint8_t { Null, Boolean, Integer, OutOfRange, Fraction, String, Object, Array };

constexpr std::string_view kind_name(Kind kind) {
  constexpr std::array<std::string_view, 8> k_names{"null",
                                                    "a boolean",
                                                    "an integer",
                                                    "an integer out of the 64-bit range",
                                                    "a number with a fraction or exponent",
                                                    "a string",
                                                    "an object",
                                                    "an array"};
  return k_names[static_cast<std::size_t>(kind)];
}

// The bytes that stand for themselves in a string: printable ASCII but the
// quote and the backslash. Anything else takes the slow road.
constexpr std::array<bool, 256> k_plain_bytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\';
  }
  return plain;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The field a key names, told first by its length.
Field field_of(std::string_view key) {
  switch (key.size()) {
  case 2:
    return key == "id" ? Id : key == "ip" ? Ip : Other;
  case 4:
    return key == "jail" ? Jail : Other;
  case 6:
    return key == "action" ? Name : Other;
  default:
    return Other;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Whether a number in JSON's form is beyond the range of a double, where a
// general parser's strtod gives infinity and the parser refuses the text;
// so does this reader, wherever the number stands. Too small a number is
// no fault: it reads as zero.
bool overflows_double(std::string_view number) {
  if (number.starts_with('-')) {
    number.remove_prefix(1);
  }
  const auto exponent_at = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, exponent_at);
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = number.substr(exponent_at + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) {
      digits.remove_prefix(1);
    }
    // Far beyond any double's range either way; saturated so that it adds
    // safely to a count of digits.
    constexpr long long k_saturated = 1'000'000'000'000;
    for (const char digit : digits) {
      exponent = std::min(k_saturated, exponent * 10 + (digit - '0'));
    }
    exponent = negative ? -exponent : exponent;
  }
  const auto point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // The decimal magnitude m of the value: 10^m <= value < 10^(m+1).
  long long magnitude = 0;
  if (const auto first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    magnitude = static_cast<long long>(whole.size() - first) - 1 + exponent;
  } else if (const auto nonzero = fraction.find_first_not_of('0'); nonzero != std::string_view::npos) {
    magnitude = -static_cast<long long>(nonzero) - 1 + exponent;
  } else {
    return false;
  }
  constexpr long long k_max_magnitude = std::numeric_limits<double>::max_exponent10; // 308
  if (magnitude != k_max_magnitude) {
    return magnitude > k_max_magnitude;
  }
  // Near the largest double, rounding decides. strtod rounds correctly, and
  // the boundary has fewer than 400 significant digits: the leading digits,
  // with a non-zero one standing for any non-zero rest, round the same.
  constexpr std::size_t k_kept_digits = 400;
  std::string digits;
  bool nonzero_rest = false;
  for (const char c : mantissa) {
    if (!is_digit(c) || (digits.empty() && c == '0')) {
      continue;
    }
    if (digits.size() < k_kept_digits) {
      digits += c;
    } else if (c != '0') {
      nonzero_rest = true;
      break;
    }
  }
  const std::string normal = digits.substr(0, 1) + "." + digits.substr(1) + (nonzero_rest ? "1" : "") + "e308";
  return std::isinf(std::strtod(normal.c_str(), nullptr));
}

class Reader {
public:
  Reader(std::string_view text, const ActionVisitor& visit) : m_text(text), m_visit(visit) {}

  std::expected<void, Error> read() {
    if (m_text.starts_with("\xEF\xBB\xBF")) {
      return std::unexpected(Error{"byte-order mark before the value"});
    }
    if (!read_list() && !m_stopped) {
      return std::unexpected(Error{std::move(m_error)});
    }
    return {};
  }

private:
  // ---- Failures --------------------------------------------------------------

  bool fail(std::string reason) {
    m_error = std::move(reason);
    return false;
  }

  bool syntax(std::string_view what) {
    return fail("parse error at byte " + std::to_string(m_pos) + ": " + std::string(what));
  }

  std::string element_text() const { return "element " + std::to_string(m_elements); }

  bool wrong_type(Field field, Kind kind) {
    const std::string_view wanted = field == Id ? "a 64-bit integer" : "a string";
    return fail(element_text() + ": \"" + std::string(k_action_fields[field]) + "\" is " +
                std::string(kind_name(kind)) + ", not " + std::string(wanted));
  }

  // ---- The text ----------------------------------------------------------------

  bool at(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }

  bool consume(char c) {
    if (!at(c)) {
      return false;
    }
    ++m_pos;
    return true;
  }

  bool at_digit() const { return m_pos < m_text.size() && is_digit(m_text[m_pos]); }

  void skip_digits() {
    while (at_digit()) {
      ++m_pos;
    }
  }

  // The hot loops walk a local pointer: the compiler then keeps it in a
  // register rather than storing the member back at every byte.
  void skip_blanks() {
    const char* at = m_text.data() + m_pos;
    const char* const end = m_text.data() + m_text.size();
    while (at != end && (*at == ' ' || *at == '\n' || *at == '\r' || *at == '\t')) {
      ++at;
    }
    m_pos = static_cast<std::size_t>(at - m_text.data());
  }

  // Where the run of bytes that stand for themselves in a string, from
  // `pos` on, ends.
  std::size_t plain_run_end(std::size_t pos) const {
    const char* at = m_text.data() + pos;
    const char* const end = m_text.data() + m_text.size();
    while (at != end && k_plain_bytes[static_cast<unsigned char>(*at)]) {
      ++at;
    }
    return static_cast<std::size_t>(at - m_text.data());
  }

  // ---- Values ------------------------------------------------------------------

  // A string at the quote. Its text is a view into the body where it holds no
  // escape; otherwise it is decoded into `decoded`, or only checked when
  // there is none or when the string takes more than `decoded_bound` bytes
  // of the body, and then its text is the body's, escapes and all.
  bool read_string(std::string_view& text, std::string* decoded, std::size_t decoded_bound = std::string_view::npos) {
    const std::size_t start = m_pos + 1;
    m_pos = plain_run_end(start);
    if (at('"')) {
      text = std::string_view(m_text.data() + start, m_pos - start);
      ++m_pos;
      return true;
    }
    const std::size_t end = closing_quote(m_pos);
    if (end == std::string_view::npos) {
      return syntax("the text ends inside a string");
    }
    if (end - start > decoded_bound) {
      text = m_text.substr(start, end - start);
      decoded = nullptr;
    }
    if (decoded != nullptr) {
      // Room for the whole text at once, as decoding never lengthens it: a
      // long text grown by doubling would for a moment be held twice over.
      decoded->clear();
      decoded->reserve(end - start);
      decoded->append(m_text.substr(start, m_pos - start));
    }
    for (;;) {
      const std::size_t run = m_pos;
      m_pos = plain_run_end(run);
      if (decoded != nullptr) {
        decoded->append(m_text.substr(run, m_pos - run));
      }
      if (m_pos == m_text.size()) {
        return syntax("the text ends inside a string");
      }
      const auto byte = static_cast<unsigned char>(m_text[m_pos]);
      if (byte == '"') {
        ++m_pos;
        if (decoded != nullptr) {
          text = *decoded;
        }
        return true;
      }
      if (byte == '\\') {
        if (!read_escape(decoded)) {
          return false;
        }
      } else if (byte < 0x20) {
        return syntax("a control character in a string");
      } else {
        std::size_t next = m_pos;
        if (utf8::is_stray_byte(utf8::decode_next(m_text, next))) {
          return syntax("a string that is not UTF-8");
        }
        if (decoded != nullptr) {
          decoded->append(m_text.substr(m_pos, next - m_pos));
        }
        m_pos = next;
      }
    }
  }

  // Where the string that goes on at `pos` ends: its closing quote, past
  // escaped ones; npos when the text ends first.
  std::size_t closing_quote(std::size_t pos) const {
    for (;;) {
      pos = m_text.find_first_of("\"\\", pos);
      if (pos == std::string_view::npos || m_text[pos] == '"') {
        return pos;
      }
      pos += 2;
      if (pos >= m_text.size()) {
        return std::string_view::npos;
      }
    }
  }

  // Four hexadecimal digits after "\u".
  bool read_code_unit(char32_t& unit) {
    if (m_text.size() - m_pos < 4) {
      return syntax("an incomplete \\u escape");
    }
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(m_text[m_pos++]);
      if (digit < 0) {
        return syntax("an incomplete \\u escape");
      }
      unit = unit << 4 | static_cast<char32_t>(digit);
    }
    return true;
  }

  bool read_escape(std::string* decoded) {
    ++m_pos;
    if (m_pos == m_text.size()) {
      return syntax("the text ends inside a string");
    }
    constexpr std::string_view k_escaped = "\"\\/bfnrt";
    constexpr std::string_view k_meant = "\"\\/\b\f\n\r\t";
    const char c = m_text[m_pos++];
    if (const auto index = k_escaped.find(c); index != std::string_view::npos) {
      if (decoded != nullptr) {
        decoded->push_back(k_meant[index]);
      }
      return true;
    }
    if (c != 'u') {
      return syntax("an unknown escape in a string");
    }
    char32_t unit = 0;
    if (!read_code_unit(unit)) {
      return false;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return syntax("a low surrogate without a high one");
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      char32_t low = 0;
      if (!consume('\\') || !consume('u') || !read_code_unit(low) || low < 0xDC00 || low > 0xDFFF) {
        return syntax("a high surrogate without a low one");
      }
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (decoded != nullptr) {
      utf8::append(*decoded, unit);
    }
    return true;
  }

  // A number in JSON's form: its kind, and its value when it is an integer
  // within 64 bits.
  bool read_number(Kind& kind, std::int64_t& value) {
    const std::size_t start = m_pos;
    consume('-');
    if (!consume('0')) {
      if (!at_digit()) {
        return syntax("not a value");
      }
      skip_digits();
    }
    bool integral = true;
    if (consume('.')) {
      if (!at_digit()) {
        return syntax("a number without digits after its point");
      }
      skip_digits();
      integral = false;
    }
    if (consume('e') || consume('E')) {
      if (!consume('+')) {
        consume('-');
      }
      if (!at_digit()) {
        return syntax("a number without digits in its exponent");
      }
      skip_digits();
      integral = false;
    }
    const std::string_view text = m_text.substr(start, m_pos - start);
    if (integral) {
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error == std::errc{} && end == text.data() + text.size()) {
        kind = Kind::Integer;
        return true;
      }
    }
    if (overflows_double(text)) {
      return syntax("a number too large for a double");
    }
    kind = integral ? Kind::OutOfRange : Kind::Fraction;
    return true;
  }

  bool read_word(std::string_view word) {
    if (m_text.substr(m_pos, word.size()) != word) {
      return syntax("not a value");
    }
    m_pos += word.size();
    return true;
  }

  // A value that is not a string, an array or an object.
  bool read_scalar(Kind& kind, std::int64_t& value) {
    if (m_pos == m_text.size()) {
      return syntax("no value");
    }
    switch (m_text[m_pos]) {
    case 't':
      kind = Kind::Boolean;
      return read_word("true");
    case 'f':
      kind = Kind::Boolean;
      return read_word("false");
    case 'n':
      kind = Kind::Null;
      return read_word("null");
    default:
      return read_number(kind, value);
    }
  }

  // The kind of the value here, read whole, for where none is wanted: a
  // container is not read, as its kind alone already refuses the text.
  bool refused_value(Kind& kind) {
    std::int64_t value = 0;
    std::string_view text;
    if (at('{') || at('[')) {
      kind = at('{') ? Kind::Object : Kind::Array;
      return true;
    }
    if (at('"')) {
      kind = Kind::String;
      return read_string(text, nullptr);
    }
    return read_scalar(kind, value);
  }

  // Reads an array or an object at its opening bracket, with `depth` of
  // them open around it: `read_item` reads each value or member, up to the
  // closing bracket, with commas between them.
  template <class ReadItem>
  bool read_items(std::size_t depth, ReadItem read_item) {
    if (depth == k_max_depth) {
      return fail("nested deeper than " + std::to_string(k_max_depth) + " levels");
    }
    const char closing = m_text[m_pos++] == '{' ? '}' : ']';
    skip_blanks();
    if (consume(closing)) {
      return true;
    }
    for (;;) {
      if (!read_item()) {
        return false;
      }
      skip_blanks();
      if (consume(closing)) {
        return true;
      }
      if (!consume(',')) {
        return syntax(closing == ']' ? "expected ',' or ']'" : "expected ',' or '}'");
      }
      skip_blanks();
    }
  }

  // The key of a member and its colon. A key too long to name a field is
  // checked, not decoded.
  bool read_key(std::string_view& key, std::string* decoded) {
    if (!at('"')) {
      return syntax("expected a key");
    }
    if (!read_string(key, decoded, k_longest_field_key)) {
      return false;
    }
    skip_blanks();
    if (!consume(':')) {
      return syntax("expected ':'");
    }
    skip_blanks();
    return true;
  }

  // Any value, with `depth` arrays or objects open around it, checked and
  // dropped: the value of a member that is not kept.
  bool skip_value(std::size_t depth) {
    std::string_view text;
    Kind kind = Kind::Null;
    std::int64_t value = 0;
    if (at('"')) {
      return read_string(text, nullptr);
    }
    const bool object = at('{');
    if (!object && !at('[')) {
      return read_scalar(kind, value);
    }
    return read_items(depth, [&] { return (!object || read_key(text, nullptr)) && skip_value(depth + 1); });
  }

  // ---- Actions -----------------------------------------------------------------

  // The value of one of the four fields.
  bool read_field(Field field, ActionView& action) {
    if (field == Id && !at('"') && !at('{') && !at('[')) {
      Kind kind = Kind::Null;
      if (!read_scalar(kind, action.id)) {
        return false;
      }
      return kind == Kind::Integer || wrong_type(field, kind);
    }
    if (field != Id && at('"')) {
      std::string_view* const texts[] = {nullptr, &action.action, &action.ip, &action.jail};
      return read_string(*texts[field], &m_decoded[field - 1]);
    }
    Kind kind = Kind::Null;
    return refused_value(kind) && wrong_type(field, kind);
  }

  // A member of an element object: one of the four fields, once, or any
  // other, skipped.
  bool read_member(ActionView& action, unsigned& seen) {
    std::string_view key;
    if (!read_key(key, &m_key)) {
      return false;
    }
    const Field field = field_of(key);
    if (field == Other) {
      return skip_value(2);
    }
    if ((seen & (1U << field)) != 0) {
      return fail(element_text() + ": \"" + std::string(key) + "\" given twice");
    }
    seen |= 1U << field;
    return read_field(field, action);
  }

  bool read_object_element(ActionView& action) {
    unsigned seen = 0;
    if (!read_items(1, [&] { return read_member(action, seen); })) {
      return false;
    }
    for (unsigned field = Id; field < Other; ++field) {
      if ((seen & (1U << field)) == 0) {
        return fail(element_text() + ": no \"" + std::string(k_action_fields[field]) + "\"");
      }
    }
    return true;
  }

  bool read_array_element(ActionView& action) {
    unsigned count = 0;
    const bool read = read_items(1, [&] {
      if (count == Other) {
        return fail(element_text() + ": array element with more than four values");
      }
      return read_field(static_cast<Field>(count++), action);
    });
    if (read && count != Other) {
      return fail(element_text() + ": array element with " + std::to_string(count) + " values, not four");
    }
    return read;
  }

  bool read_element() {
    ActionView action;
    if (at('{')) {
      if (!read_object_element(action)) {
        return false;
      }
    } else if (at('[')) {
      if (!read_array_element(action)) {
        return false;
      }
    } else {
      Kind kind = Kind::Null;
      return refused_value(kind) &&
             fail(element_text() + " is " + std::string(kind_name(kind)) + ", not an object or array");
    }
    ++m_elements;
    m_stopped = !m_visit(action);
    // A huge decoded text is not kept for the elements after it, whose
    // commands run meanwhile.
    constexpr std::size_t k_kept_capacity = std::size_t{64} << 10;
    for (std::string* text : {&m_decoded[0], &m_decoded[1], &m_decoded[2], &m_key}) {
      if (text->capacity() > k_kept_capacity) {
        std::string().swap(*text);
      }
    }
    return !m_stopped;
  }

  bool read_list() {
    skip_blanks();
    if (!at('[')) {
      Kind kind = Kind::Null;
      return refused_value(kind) && fail("the top-level value is " + std::string(kind_name(kind)) + ", not an array");
    }
    if (!read_items(0, [this] { return read_element(); })) {
      return false;
    }
    skip_blanks();
    return m_pos == m_text.size() || syntax("more than one value");
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
  const ActionVisitor& m_visit;
  std::string m_error;
  bool m_stopped = false;
  std::size_t m_elements = 0;
  // The decoded action, ip and jail of the element at hand, and a key.
  std::array<std::string, 3> m_decoded;
  std::string m_key;
};

} // namespace

std::expected<void, Error> read_actions(std::string_view body, const ActionVisitor& visit) {
  return Reader(body, visit).read();
}

std::expected<ActionList, Error> ActionList::read(std::string body) {
  // The list is read twice, first to check it whole, then action by action
  // where it is used: that costs a fast walk over the text and saves keeping
  // every action apart from it.
  std::size_t size = 0;
  CORVANE_TRY(read_actions(body, [&size](const ActionView&) {
    ++size;
    return true;
  }));
  return ActionList(std::move(body), size);
}

void ActionList::for_each(const ActionVisitor& visit) const {
  // The text was read whole before: it cannot fail now.
  (void)read_actions(m_body, visit);
}

} // namespace corvane::api
