#include "config/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
#include <utility>

#include <toml++/toml.h>

#include "core/error.h"
#include "core/escape.h"
#include "core/quoted.h"
#include "core/utf8.h"
#include "net/url_syntax.h"

namespace corvane::config {
namespace {

constexpr std::string_view k_address_argument = "{ip}";

} // namespace

std::optional<std::size_t> CommandTemplate::address_slot() const {
  const auto found = std::ranges::find(args, k_address_argument);
  if (found == args.end() || std::ranges::find(std::next(found), args.end(), k_address_argument) != args.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found - args.begin());
}

Fail2BanCommands Fail2BanCommands::defaults() {
  return {
      .ban_command = {"fail2ban-client", {"set", "ravelin", "banip", "{ip}"}},
      .unban_command = {"fail2ban-client", {"unban", "{ip}"}},
      .unban_all_command = {"fail2ban-client", {"reload", "--unban", "ravelin"}},
  };
}

namespace {

// ---------------------------------------------------------------------------
// Problems and their report.

struct Problem {
  std::string message;
  // The marked part of the file; empty (line 0) when the problem has no place.
  toml::source_region place;
  // The dotted key path the problem belongs to, shown only without a place.
  std::string keys;
};

using Step = std::expected<void, Problem>;

// Line `number` (from 1) of the text, without its line end; empty past the end.
std::string_view source_line(std::string_view text, std::size_t number) {
  for (std::size_t line = 1; line < number; ++line) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      return {};
    }
    text.remove_prefix(end + 1);
  }
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// A line of the file as the excerpt shows it, and the marker line under it.
struct Excerpt {
  std::string line;
  std::string marker;
};

// Each character in the display form, so that no text of the file can add a
// line of its own, drive the terminal or hide what it shows; the marker puts
// a caret under each column of the part, and repeats a tab before it so that
// the carets stay under the part in a terminal. A line whose display form is
// longer than k_max_shown_bytes is shown as a stretch that starts a few
// characters before the part, cut as a shown value is.
Excerpt excerpt_of(std::string_view source, std::size_t column, std::size_t width) {
  constexpr std::size_t k_context = 32;
  std::string all;
  k_display_style.append(all, source, k_max_shown_bytes + 1);
  const bool long_line = all.size() > k_max_shown_bytes;
  const std::string mark = "...(" + std::to_string(source.size()) + " bytes)";
  const std::size_t first = long_line && column > k_context + 1 ? column - k_context - 1 : 0;
  const std::size_t room = long_line ? k_max_shown_bytes - mark.size() : k_max_shown_bytes;

  Excerpt excerpt;
  if (first > 0) {
    excerpt.line = "...";
    excerpt.marker = "   ";
  }
  std::size_t index = 0; // of the character, from 0; `column` counts from 1
  std::size_t pos = 0;
  for (std::string piece; pos < source.size(); ++index) {
    piece.clear();
    k_display_style.append_character(piece, source, pos);
    if (index < first) {
      continue;
    }
    if (excerpt.line.size() + piece.size() > room) {
      break;
    }
    excerpt.line += piece;
    // An escape takes a column for each of its ASCII bytes, any other
    // character one.
    const std::size_t columns = piece.size() > 1 && static_cast<unsigned char>(piece[0]) < 0x80 ? piece.size() : 1;
    if (index + 1 < column) {
      excerpt.marker.append(piece == "\t" ? std::string("\t") : std::string(columns, ' '));
    } else if (index + 1 < column + width) {
      excerpt.marker.append(columns, '^');
    }
  }
  if (pos < source.size()) {
    excerpt.line += mark;
  }
  // A part at or past the end of the line (a value that is missing there).
  if (index + 1 < column) {
    excerpt.marker.append(column - 1 - index, ' ');
  }
  if (!excerpt.marker.ends_with('^')) {
    excerpt.marker += '^';
  }
  return excerpt;
}

// "TOML parse error at line L, column C", the excerpt with its gutter and a
// marker under the offending part. Columns count characters. A part that
// runs over several lines is marked to the end of its first line.
std::string framed_excerpt(std::string_view text, const toml::source_region& place) {
  const auto line = static_cast<std::size_t>(place.begin.line);
  const auto column = static_cast<std::size_t>(place.begin.column);
  const std::string_view source = source_line(text, line);

  std::size_t width = 1;
  if (place.end.line == place.begin.line && place.end.column > place.begin.column) {
    width = place.end.column - place.begin.column;
  } else if (place.end.line > place.begin.line && utf8::count(source) >= column) {
    width = utf8::count(source) - column + 1;
  }
  const Excerpt excerpt = excerpt_of(source, column, width);

  const std::string number = std::to_string(line);
  const std::string gutter(number.size() + 1, ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + "|\n";
  out += number + " | " + excerpt.line + "\n";
  out += gutter + "| " + excerpt.marker + "\n";
  return out;
}

// The description of a content failure, ending with its own line break. The
// reader's own messages may quote the file: shown as any text from outside.
std::string describe(std::string_view text, const Problem& problem) {
  const std::string message = shown(problem.message);
  if (problem.place.begin) {
    return framed_excerpt(text, problem.place) + message + "\n";
  }
  if (problem.keys.empty()) {
    return message + "\n";
  }
  return message + "\nin `" + problem.keys + "`\n";
}

// The shortest text that reads back as the same number, with a decimal point
// so that it still reads as a floating-point value.
std::string float_text(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  char buffer[64];
  const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
  std::string text(buffer, result.ptr);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  return text;
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// How a message names the value that was found.
std::string found_value(const toml::node& node) {
  switch (node.type()) {
  case toml::node_type::string:
    return "string " + quoted(node.as_string()->get());
  case toml::node_type::integer:
    return "integer `" + std::to_string(node.as_integer()->get()) + "`";
  case toml::node_type::floating_point:
    return "floating point `" + float_text(node.as_floating_point()->get()) + "`";
  case toml::node_type::boolean:
    return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
  case toml::node_type::date:
    return "date `" + streamed(node.as_date()->get()) + "`";
  case toml::node_type::time:
    return "time `" + streamed(node.as_time()->get()) + "`";
  case toml::node_type::date_time:
    return "date-time `" + streamed(node.as_date_time()->get()) + "`";
  case toml::node_type::table:
    return "map";
  case toml::node_type::array:
    return "sequence";
  case toml::node_type::none:
    break;
  }
  return "nothing";
}

Problem problem_at(const toml::node& node, const std::string& keys, std::string message) {
  return Problem{std::move(message), node.source(), keys};
}

Problem wrong_type(const toml::node& node, const std::string& keys, std::string_view expected) {
  return problem_at(node, keys, "invalid type: " + found_value(node) + ", expected " + std::string(expected));
}

std::string joined(const std::string& keys, std::string_view key) {
  return keys.empty() ? std::string(key) : keys + "." + std::string(key);
}

// ---------------------------------------------------------------------------
// Mapping the document onto the records.

Step read_string(const toml::node& node, const std::string& keys, std::string& out) {
  const auto* text = node.as_string();
  if (text == nullptr) {
    return std::unexpected(wrong_type(node, keys, "a string"));
  }
  out = text->get();
  return {};
}

Step read_strings(const toml::node& node, const std::string& keys, std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    return std::unexpected(wrong_type(node, keys, "a sequence"));
  }
  out.assign(array->size(), {});
  for (std::size_t i = 0; i < array->size(); ++i) {
    CORVANE_TRY(read_string((*array)[i], joined(keys, std::to_string(i)), out[i]));
  }
  return {};
}

template <class Record>
struct RecordField {
  std::string_view key;
  Step (*read)(const toml::node&, const std::string& keys, Record&);
  // An optional field that is absent keeps the record's default.
  bool required = true;
};

template <class Record>
struct Schema {
  std::string_view name; // "struct Fail2BanCommand"
  // The required fields first: only they can be written as an array.
  std::span<const RecordField<Record>> fields;
  // What the table's fields must hold together, judged once all are read.
  Step (*check)(const toml::table&, const std::string& keys, const Record&) = nullptr;
};

// The table's entries in the order in which their keys first stand in the
// document (the table itself keeps them sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) {
    entries.emplace_back(&key, &value);
  }
  std::ranges::stable_sort(entries, {}, [](const auto& entry) { return entry.first->source().begin; });
  return entries;
}

template <class Record>
Step read_table(const toml::table& table, const std::string& keys, const Schema<Record>& schema, Record& out) {
  std::vector<bool> seen(schema.fields.size(), false);
  for (const auto& [key, value] : in_document_order(table)) {
    const auto field = std::ranges::find(schema.fields, key->str(), &RecordField<Record>::key);
    if (field == schema.fields.end()) {
      continue; // keys the schema does not name are ignored with their values
    }
    seen[static_cast<std::size_t>(field - schema.fields.begin())] = true;
    CORVANE_TRY(field->read(*value, joined(keys, key->str()), out));
  }
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    if (!seen[i] && schema.fields[i].required) {
      const std::string message = "missing field `" + std::string(schema.fields[i].key) + "`";
      // The root has no header or braces to point at: its missing fields
      // stand alone. A nested table is marked at its header, its braces or
      // the dotted key that made it.
      if (keys.empty()) {
        return std::unexpected(Problem{message, {}, keys});
      }
      return std::unexpected(problem_at(table, keys, message));
    }
  }
  if (schema.check != nullptr) {
    return schema.check(table, keys, out);
  }
  return {};
}

// A record may also be written as an array of its values in field order.
template <class Record>
Step read_sequence(const toml::array& array, const std::string& keys, const Schema<Record>& schema, Record& out) {
  const auto length = static_cast<std::size_t>(std::ranges::count_if(schema.fields, &RecordField<Record>::required));
  const std::size_t count = std::min(array.size(), length);
  for (std::size_t i = 0; i < count; ++i) {
    CORVANE_TRY(schema.fields[i].read(array[i], joined(keys, std::to_string(i)), out));
  }
  if (array.size() != length) {
    return std::unexpected(problem_at(array, keys,
                                      "invalid length " + std::to_string(array.size()) + ", expected " +
                                          std::string(schema.name) + " with " + std::to_string(length) + " elements"));
  }
  return {};
}

template <class Record>
Step read_record(const toml::node& node, const std::string& keys, const Schema<Record>& schema, Record& out) {
  if (const auto* table = node.as_table()) {
    return read_table(*table, keys, schema, out);
  }
  if (const auto* array = node.as_array()) {
    return read_sequence(*array, keys, schema, out);
  }
  return std::unexpected(wrong_type(node, keys, schema.name));
}

Step read_batch(const toml::node& node, const std::string& keys, std::size_t& out) {
  const std::string expected = "an integer from 1 to " + std::to_string(k_max_batch);
  const auto* number = node.as_integer();
  if (number == nullptr) {
    return std::unexpected(wrong_type(node, keys, expected));
  }
  const std::int64_t value = number->get();
  if (value < 1 || static_cast<std::uint64_t>(value) > k_max_batch) {
    return std::unexpected(problem_at(node, keys, "invalid value: " + found_value(node) + ", expected " + expected));
  }
  out = static_cast<std::size_t>(value);
  return {};
}

// A batch puts every address in place of one argument, so the command must
// have exactly one that is the address alone.
Step check_batch(const toml::table& table, const std::string& keys, const CommandTemplate& command) {
  const auto* batch = table.get("batch");
  if (batch == nullptr) {
    return {};
  }
  if (!command.address_slot()) {
    const auto slots = std::ranges::count(command.args, k_address_argument);
    return std::unexpected(
        problem_at(*batch, joined(keys, "batch"),
                   "`batch` needs exactly one argument that is exactly `{ip}`, found " + std::to_string(slots)));
  }
  return {};
}

constexpr RecordField<CommandTemplate> k_command_fields[] = {
    {"program",
     [](const toml::node& n, const std::string& k, CommandTemplate& c) { return read_string(n, k, c.program); }},
    {"args", [](const toml::node& n, const std::string& k, CommandTemplate& c) { return read_strings(n, k, c.args); }},
    {"batch", [](const toml::node& n, const std::string& k, CommandTemplate& c) { return read_batch(n, k, c.batch); },
     false},
};
constexpr Schema<CommandTemplate> k_command_schema{"struct Fail2BanCommand", k_command_fields, check_batch};

// An unban of everything has no address to gather: it runs once per action,
// and a `batch` there is refused rather than silently ignored.
constexpr RecordField<CommandTemplate> k_unban_all_fields[] = {
    k_command_fields[0],
    k_command_fields[1],
    {"batch",
     [](const toml::node& n, const std::string& k, CommandTemplate&) -> Step {
       return std::unexpected(
           problem_at(n, k, "`batch` is not taken here: an unban of everything runs once per action"));
     },
     false},
};
constexpr Schema<CommandTemplate> k_unban_all_schema{"struct Fail2BanCommand", k_unban_all_fields};

constexpr RecordField<Fail2BanCommands> k_commands_fields[] = {
    {"ban_command", [](const toml::node& n, const std::string& k,
                       Fail2BanCommands& c) { return read_record(n, k, k_command_schema, c.ban_command); }},
    {"unban_command", [](const toml::node& n, const std::string& k,
                         Fail2BanCommands& c) { return read_record(n, k, k_command_schema, c.unban_command); }},
    {"unban_all_command",
     [](const toml::node& n, const std::string& k, Fail2BanCommands& c) {
       return read_record(n, k, k_unban_all_schema, c.unban_all_command);
     }},
};
constexpr Schema<Fail2BanCommands> k_commands_schema{"struct FailToBanCommands", k_commands_fields};

// An address that no request could be sent to is found here, so that `check`
// shows it, rather than at every run.
Step read_address(const toml::node& node, const std::string& keys, Config& config) {
  CORVANE_TRY(read_string(node, keys, config.address));
  if (auto usable = net::check_base_address(config.address); !usable) {
    return std::unexpected(problem_at(node, keys, "invalid address: " + usable.error().message));
  }
  return {};
}

// A present `fail2ban_commands` replaces the defaults whole: every command is
// required in it, so nothing of the defaults survives a successful read. An
// absent one leaves the defaults.
constexpr RecordField<Config> k_config_fields[] = {
    {"client_bundle",
     [](const toml::node& n, const std::string& k, Config& c) { return read_string(n, k, c.client_bundle); }},
    {"ca_certs", [](const toml::node& n, const std::string& k, Config& c) { return read_string(n, k, c.ca_certs); }},
    {"address", read_address},
    {"fail2ban_commands",
     [](const toml::node& n, const std::string& k, Config& c) {
       return read_record(n, k, k_commands_schema, c.fail2ban_commands);
     },
     false},
};
constexpr Schema<Config> k_config_schema{"struct Config", k_config_fields};

// The parser does not count a byte-order mark as a column, so neither does
// the excerpt.
std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view k_mark = "\xEF\xBB\xBF";
  if (text.starts_with(k_mark)) {
    text.remove_prefix(k_mark.size());
  }
  return text;
}

std::expected<Config, Problem> parse_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // The parser gives a point, not a span: one marker.
    return std::unexpected(Problem{std::string(error.description()), error.source(), {}});
  }
  Config config;
  CORVANE_TRY(read_table(root, {}, k_config_schema, config));
  return config;
}

} // namespace

std::expected<Config, ConfigError> read_config(std::string_view content) {
  // Content that is not well-formed UTF-8 is a read failure, not a syntax
  // error.
  if (!utf8::is_valid(content)) {
    return std::unexpected(ConfigError{ConfigError::Kind::NotText, {}});
  }
  auto config = parse_config(content);
  if (!config) {
    return std::unexpected(
        ConfigError{ConfigError::Kind::Invalid, describe(without_byte_order_mark(content), config.error())});
  }
  return std::move(*config);
}

} // namespace corvane::config
