/*
 * Expands a template in one pass from left to right. expand_template follows the braces, copies
 * literal text and hands the inside of a closed placeholder to expand_placeholder, which has
 * parse_format read the format, finds the value by name and lets append_formatted add it to the
 * output. That one output string grows through the whole pass, so the size limit on padding counts
 * everything written before. The first error ends the expansion and is returned in place of the
 * text, never beside a partial result.
 */
#include "enforce/template.h"

#include <array>
#include <limits>
#include <utility>

#include "core/error.h"
#include "core/escape.h"
#include "core/utf8.h"

// The argument template language: literal text with "{name}" or
// "{name:format}" placeholders, "{{" and "}}" for literal braces. The template
// and the values are read one Unicode character at a time (a stray byte
// counts as one); widths and precisions count characters, not bytes.
namespace corvane::enforce {
namespace {

using Align = FormatSpec::Align;
using Kind = TemplateError::Kind;

// Stands for "no character here" when looking past the end of a format.
constexpr char32_t k_no_char = 0xFFFFFFFF;

// The padding may not take one expanded text beyond this many bytes: far
// more than any program accepts as one argument, far less than memory holds.
constexpr std::uint64_t k_max_expanded_bytes = std::uint64_t{1} << 20;

std::unexpected<TemplateError> fail(Kind kind, std::string message) {
  return std::unexpected(TemplateError{kind, std::move(message)});
}

constexpr std::array<std::pair<char32_t, Align>, 4> k_alignments{{
    {U'<', Align::Left},
    {U'>', Align::Right},
    {U'^', Align::Center},
    {U'=', Align::SignAware},
}};

std::optional<Align> alignment_of(char32_t c) {
  for (const auto& [symbol, align] : k_alignments) {
    if (symbol == c) {
      return align;
    }
  }
  return std::nullopt;
}

// The range test comes first because the cast keeps only the low byte: U+012B would otherwise pass
// for '+', which is 0x2B. It also makes k_no_char a member of no set, so callers can pass the
// result of peek unchecked.
bool is_one_of(char32_t c, std::string_view set) {
  return c < 0x80 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::string_view k_known_types = "%?EFXbefosx";
constexpr std::string_view k_comma_types = "%EFef";

// A type character as it stands between the quotes of an error message;
// control characters are escaped so the message stays one readable line.
constexpr EscapeStyle k_type_style{
    {{U'\t', "\\t"}, {U'\n', "\\n"}, {U'\r', "\\r"}}, EscapeStyle::Controls::C0, EscapeStyle::Form::TwoDigits};

std::string quoted_type(char32_t c) { return "'" + k_type_style(utf8::encode(c)) + "'"; }

// Reads a run of decimal digits at `i`, if there is one.
std::expected<std::optional<std::uint64_t>, TemplateError> parse_number(const std::u32string& chars, std::size_t& i,
                                                                        std::string_view overflow_message) {
  if (i >= chars.size() || chars[i] < U'0' || chars[i] > U'9') {
    return std::nullopt;
  }
  constexpr auto k_max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (; i < chars.size() && chars[i] >= U'0' && chars[i] <= U'9'; ++i) {
    const std::uint64_t digit = chars[i] - U'0';
    // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. With value
    // 1844674407370955161, a digit of 5 reaches exactly the 64-bit maximum and passes; for 6 the
    // bound drops to 1844674407370955160 and the number is refused.
    if (value > (k_max - digit) / 10) {
      return fail(Kind::Invalid, std::string(overflow_message));
    }
    value = value * 10 + digit;
  }
  return value;
}

// Steps in the order of the syntax [[fill]align][sign][#][0][width][,][.precision][type];
// each looks only at what the earlier ones left.
std::expected<FormatSpec, TemplateError> parse_format(std::string_view text) {
  const std::u32string chars = utf8::decode(text);
  const auto peek = [&](std::size_t at) { return at < chars.size() ? chars[at] : k_no_char; };
  FormatSpec format;
  std::size_t i = 0;

  bool fill_given = false;
  // The second character is tried first, so that a fill may itself be an alignment symbol: "=>8"
  // fills with '=' and aligns right. A match at 1 also proves that chars[0] exists.
  if (const auto align = alignment_of(peek(1))) {
    format.fill = chars[0];
    format.align = *align;
    fill_given = true;
    i = 2;
  } else if (const auto align = alignment_of(peek(0))) {
    format.align = *align;
    i = 1;
  }

  if (is_one_of(peek(i), "+- ")) {
    format.sign = static_cast<char>(chars[i++]);
  }
  if (peek(i) == U'#') {
    format.alternate = true;
    ++i;
  }
  // A 0 is a flag only without an explicit fill. In "<05" it replaces the left alignment by the
  // sign-aware one; in "*<05" it stays for parse_number, which reads it as a leading zero of the
  // width 5.
  if (!fill_given && peek(i) == U'0') {
    format.fill = U'0';
    format.align = Align::SignAware;
    ++i;
  }

  CORVANE_TRY_ASSIGN(format.width, parse_number(chars, i, "overflow error when parsing width"));

  if (peek(i) == U',') {
    format.thousands = true;
    ++i;
  }

  if (peek(i) == U'.') {
    ++i;
    CORVANE_TRY_ASSIGN(format.precision, parse_number(chars, i, "overflow error when parsing precision"));
    if (!format.precision) {
      return fail(Kind::Invalid, "Format specifier missing precision");
    }
  }

  // Each step moves `i` only past a character it has seen, so the subtraction cannot wrap.
  const std::size_t left = chars.size() - i;
  if (left > 1 || (left == 1 && chars[i] >= 0x80)) {
    return fail(Kind::Invalid, "Invalid format specifier");
  }
  if (left == 1) {
    if (!is_one_of(chars[i], k_known_types)) {
      return fail(Kind::TypeError, "Invalid type specifier: " + quoted_type(chars[i]));
    }
    format.type = static_cast<char>(chars[i]);
  }

  if (format.thousands && format.type && !is_one_of(static_cast<char32_t>(*format.type), k_comma_types)) {
    return fail(Kind::Invalid, std::string("Invalid comma type: ") + *format.type);
  }
  return format;
}

// Appends a text value formatted by `format` to `out`.
std::expected<void, TemplateError> append_formatted(std::string& out, std::string_view value,
                                                    const FormatSpec& format) {
  const Align align = format.align == Align::Unspecified ? Align::Left : format.align;
  if (format.type && *format.type != 's') {
    return fail(Kind::TypeError,
                std::string("Unknown format code Some('") + *format.type + "') for object of type 'str'");
  }
  if (format.alternate) {
    return fail(Kind::TypeError, "Alternate form (#) not allowed in string format specifier");
  }
  if (format.thousands) {
    return fail(Kind::TypeError, "Cannot specify ',' with 's'");
  }
  if (format.sign != 0) {
    return fail(Kind::TypeError, "Sign not allowed in string format specifier");
  }

  // Counts bytes and characters together, so the cut falls between characters: precision 2 on
  // "héllo" keeps 2 characters in 3 bytes. Precision 0 keeps nothing.
  std::size_t kept_bytes = 0;
  std::uint64_t kept_chars = 0;
  while (kept_bytes < value.size() && (!format.precision || kept_chars < *format.precision)) {
    utf8::decode_next(value, kept_bytes);
    ++kept_chars;
  }
  const std::string_view kept = value.substr(0, kept_bytes);

  // The width never shortens a value, and one that fills it returns before the alignment is
  // checked: "05" accepts a value of five characters and fails for one of four.
  if (!format.width || *format.width <= kept_chars) {
    out += kept;
    return {};
  }
  if (align == Align::SignAware) {
    return fail(Kind::Invalid, "sign aware zero padding and Align '=' not yet supported");
  }
  const std::uint64_t padding = *format.width - kept_chars;
  const std::string fill = utf8::encode(format.fill);
  const std::uint64_t used = out.size() + kept.size();
  // Literal text and values are not limited themselves, so `used` may already exceed the limit;
  // the comparison keeps the subtraction from wrapping.
  const std::uint64_t room = used < k_max_expanded_bytes ? k_max_expanded_bytes - used : 0;
  // Dividing avoids the overflow that padding times fill size could give for a huge width. With
  // nothing written yet, a two-byte fill leaves room for 524288 characters.
  if (padding > room / fill.size()) {
    return fail(Kind::Invalid,
                "width too large: an expanded text holds at most " + std::to_string(k_max_expanded_bytes) + " bytes");
  }
  // Centering puts the odd character after the value: width 8 around 5 characters gives 1 before
  // and 2 after.
  const std::uint64_t before = align == Align::Right ? padding : align == Align::Center ? padding / 2 : 0;
  out.reserve(out.size() + kept.size() + padding * fill.size());
  for (std::uint64_t n = 0; n < before; ++n) {
    out += fill;
  }
  out += kept;
  for (std::uint64_t n = before; n < padding; ++n) {
    out += fill;
  }
  return {};
}

// Expands the text between a placeholder's braces and appends the result.
std::expected<void, TemplateError> expand_placeholder(std::string& out, std::string_view text,
                                                      const TemplateValues& values) {
  if (text.empty() || text.front() == ':') {
    return fail(Kind::Invalid, "must specify identifier");
  }
  // Only the first colon separates, so a later one can be the fill: "host::>8" pads the value of
  // host with colons.
  const std::size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  const std::string_view format_text = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  CORVANE_TRY_ASSIGN(const auto format, parse_format(format_text));
  const auto value = values.find(name);
  if (value == values.end()) {
    return fail(Kind::KeyError, "Invalid key: " + std::string(name));
  }
  return append_formatted(out, value->second, format);
}

} // namespace

std::string TemplateError::text() const {
  // Indexed by the value of Kind, so the names must keep the order of its enumerators.
  static constexpr std::array<std::string_view, 3> k_kind_names{"Invalid", "KeyError", "TypeError"};
  return std::string(k_kind_names[static_cast<std::size_t>(kind)]) + "(" + message + ")";
}

std::expected<std::string, TemplateError> expand_template(std::string_view text, const TemplateValues& values) {
  constexpr auto k_single_close = "Single '}' encountered in format string";
  std::string out;
  bool open = false;
  std::size_t open_at = 0; // byte offset just past the "{" that opened the placeholder
  bool close_pending = false;

  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = utf8::decode_next(text, pos);
    if (c == U'{') {
      // Only a brace directly after the opening one makes a literal '{'; later inside a
      // placeholder it is an error, so '{' cannot serve as a fill.
      if (open && start == open_at) {
        out += '{';
        open = false;
      } else if (!open) {
        open = true;
        open_at = pos;
      } else {
        return fail(Kind::Invalid, "extra { found");
      }
    } else if (c == U'}') {
      if (!open && !close_pending) {
        close_pending = true;
      } else if (close_pending) {
        out += '}';
        close_pending = false;
      } else {
        CORVANE_TRY(expand_placeholder(out, text.substr(open_at, start - open_at), values));
        open = false;
      }
    } else if (close_pending) {
      return fail(Kind::Invalid, k_single_close);
    } else if (!open) {
      // Copies the source bytes rather than encoding the character again, so a stray byte comes
      // through unchanged.
      out += text.substr(start, pos - start);
    }
  }

  if (close_pending) {
    return fail(Kind::Invalid, k_single_close);
  }
  if (open) {
    return fail(Kind::Invalid, "Expected '}' before end of string");
  }
  return out;
}

} // namespace corvane::enforce
