#include "api/plain_actions.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace corvane::api {
namespace {

enum Field : unsigned { Id, Kind, Ip, Jail, Other };
constexpr std::array<std::string_view, Other> k_field_names{"id", "action", "ip", "jail"};
constexpr unsigned k_all_fields = 0b1111;

Field field_of(std::string_view key) {
  for (unsigned field = Id; field < Other; ++field) {
    if (key == k_field_names[field]) {
      return static_cast<Field>(field);
    }
  }
  return Other;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The bytes that may stand in a plain string: printable ASCII but the quote
// and the backslash.
constexpr std::array<bool, 256> k_plain_bytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\';
  }
  return plain;
}();

// A cursor over the text; every read gives false where the text leaves the
// plain form, and the whole text is then left to the full reader.
class PlainReader {
public:
  explicit PlainReader(std::string_view text) : m_text(text) {}

  // Walks the whole text, handing each element to `visit`.
  bool read_list(const ActionVisitor& visit) {
    skip_blanks();
    if (!consume('[')) {
      return false;
    }
    skip_blanks();
    if (!consume(']')) {
      do {
        skip_blanks();
        ActionView element;
        if (!read_element(element) || !visit(element)) {
          return false;
        }
        skip_blanks();
      } while (consume(','));
      if (!consume(']')) {
        return false;
      }
    }
    skip_blanks();
    return m_pos == m_text.size();
  }

private:
  bool at(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }

  bool consume(char c) {
    if (!at(c)) {
      return false;
    }
    ++m_pos;
    return true;
  }

  bool consume(std::string_view word) {
    if (m_text.substr(m_pos, word.size()) != word) {
      return false;
    }
    m_pos += word.size();
    return true;
  }

  void skip_blanks() {
    while (m_pos < m_text.size()) {
      const char c = m_text[m_pos];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
        return;
      }
      ++m_pos;
    }
  }

  bool at_digit() const { return m_pos < m_text.size() && is_digit(m_text[m_pos]); }

  void skip_digits() {
    while (at_digit()) {
      ++m_pos;
    }
  }

  bool read_element(ActionView& element) {
    if (consume('[')) {
      skip_blanks();
      if (!read_id(element.id)) {
        return false;
      }
      for (std::string_view* text : {&element.action, &element.ip, &element.jail}) {
        skip_blanks();
        if (!consume(',')) {
          return false;
        }
        skip_blanks();
        if (!read_string(*text)) {
          return false;
        }
      }
      skip_blanks();
      return consume(']');
    }
    if (!consume('{')) {
      return false;
    }
    const std::array<std::string_view*, 4> texts{nullptr, &element.action, &element.ip, &element.jail};
    unsigned seen = 0;
    do {
      skip_blanks();
      std::string_view key;
      if (!read_string(key)) {
        return false;
      }
      skip_blanks();
      if (!consume(':')) {
        return false;
      }
      skip_blanks();
      const Field field = field_of(key);
      bool read = false;
      if (field == Other) {
        read = skip_value();
      } else if ((seen & (1U << field)) == 0) {
        seen |= 1U << field;
        read = field == Id ? read_id(element.id) : read_string(*texts[field]);
      }
      if (!read) {
        return false;
      }
      skip_blanks();
    } while (consume(','));
    return consume('}') && seen == k_all_fields;
  }

  // Printable ASCII between quotes; an escape, a control character or any
  // byte beyond ASCII leaves the plain form.
  bool read_string(std::string_view& text) {
    if (!consume('"')) {
      return false;
    }
    const std::size_t start = m_pos;
    while (m_pos < m_text.size() && k_plain_bytes[static_cast<unsigned char>(m_text[m_pos])]) {
      ++m_pos;
    }
    if (!at('"')) {
      return false;
    }
    text = m_text.substr(start, m_pos - start);
    ++m_pos;
    return true;
  }

  // An integer in JSON's form (no leading zero, no fraction or exponent)
  // within 64 bits.
  bool read_id(std::int64_t& id) {
    const std::size_t start = m_pos;
    consume('-');
    if (!read_integer_digits()) {
      return false;
    }
    const char* first = m_text.data() + start;
    const char* last = m_text.data() + m_pos;
    const auto [end, error] = std::from_chars(first, last, id);
    return error == std::errc{} && end == last && !at('.') && !at('e') && !at('E');
  }

  bool read_integer_digits() {
    if (consume('0')) {
      return true;
    }
    if (!at_digit()) {
      return false;
    }
    skip_digits();
    return true;
  }

  // The value of a member that is not kept: a string, a number in JSON's
  // form, true, false or null. An array or an object leaves the plain form.
  bool skip_value() {
    std::string_view text;
    if (at('"')) {
      return read_string(text);
    }
    if (consume("true") || consume("false") || consume("null")) {
      return true;
    }
    consume('-');
    if (!read_integer_digits()) {
      return false;
    }
    if (consume('.')) {
      if (!at_digit()) {
        return false;
      }
      skip_digits();
    }
    if (consume('e') || consume('E')) {
      if (!consume('+')) {
        consume('-');
      }
      if (!at_digit()) {
        return false;
      }
      skip_digits();
    }
    return true;
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

} // namespace

bool read_plain_actions(std::string_view body, const ActionVisitor& visit) {
  return PlainReader(body).read_list(visit);
}

} // namespace corvane::api
