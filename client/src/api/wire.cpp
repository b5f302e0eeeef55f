#include "api/wire.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/plain_actions.h"

namespace corvane::api {
namespace {

using OrderedJson = nlohmann::ordered_json;

// ---- Writing ---------------------------------------------------------------

// dump() escapes only '"', '\\' and U+0000..U+001F (\b \t \n \f \r, else
// lower-case \u00xx) and leaves '/' and non-ASCII alone, which is exactly the
// form the server expects. With `replace`, a text that is not valid UTF-8 (a
// jail name can hold any bytes) is written with U+FFFD in place of each bad
// sequence instead of throwing, so writing cannot fail.
std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

OrderedJson version_value(const std::optional<ClientVersion>& version) {
  if (!version) {
    return nullptr;
  }
  return OrderedJson{{"major", version->major}, {"minor", version->minor}, {"patch", version->patch}};
}

OrderedJson text_value(const std::optional<std::string>& text) {
  if (!text) {
    return nullptr;
  }
  return *text;
}

// ---- Reading ---------------------------------------------------------------

using Json = nlohmann::json;

// Open arrays and objects allowed at once. The list and its elements use two;
// the rest is for values of members that are skipped.
constexpr std::size_t k_max_depth = 128;

enum class Field : std::uint8_t { id, action, ip, jail, other };
constexpr std::array<std::string_view, 4> k_field_names{"id", "action", "ip", "jail"};
constexpr unsigned k_all_fields = 0b1111;

// What a value is, as far as the checks of a field care.
enum class Kind : std::uint8_t { null, boolean, integer, out_of_range, fraction, string, object, array };

constexpr std::string_view kind_name(Kind kind) {
  constexpr std::array<std::string_view, 8> k_names{
      "null", "a boolean", "an integer", "an integer out of the 64-bit range",
      "a number with a fraction or exponent", "a string", "an object", "an array"};
  return k_names[static_cast<std::size_t>(kind)];
}

// SAX handler for nlohmann::json::sax_parse that hands out the actions of
// the answer to "/changes" as they stream by, without building a document.
// Depth 0 is outside everything, 1 inside the list, 2 inside an element,
// 3 and more inside the value of a member that is skipped.
class ActionReader {
public:
  explicit ActionReader(const ActionVisitor& visit) : m_visit(visit) {}

  const std::string& error() const { return m_error; }
  bool stopped() const { return m_stopped; }
  const std::exception_ptr& visitor_failure() const { return m_visitor_failure; }

  bool null() { return scalar(Kind::null); }
  bool boolean(bool) { return scalar(Kind::boolean); }

  bool number_integer(Json::number_integer_t value) { return integer(value); }

  // Non-negative integers arrive here, also those beyond the signed range.
  bool number_unsigned(Json::number_unsigned_t value) {
    if (value > static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar(Kind::out_of_range);
    }
    return integer(static_cast<std::int64_t>(value));
  }

  // Numbers with a fraction or exponent arrive here, and so do integers too
  // large for 64 bits, told apart by their text.
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    const bool integral = text.find_first_of(".eE") == std::string::npos;
    return scalar(integral ? Kind::out_of_range : Kind::fraction);
  }

  bool string(Json::string_t& value) {
    if (m_depth != 2) {
      return scalar(Kind::string);
    }
    const auto field = next_field();
    if (!field) {
      return false;
    }
    // Copied, not moved: the parser keeps its buffer, and the texts of the
    // current element keep theirs from one element to the next.
    switch (*field) {
    case Field::action:
      m_current.action = value;
      return true;
    case Field::ip:
      m_current.ip = value;
      return true;
    case Field::jail:
      m_current.jail = value;
      return true;
    case Field::other:
      return true;
    case Field::id:
      break;
    }
    return wrong_type(*field, Kind::string);
  }

  // A JSON text never holds binary values.
  bool binary(Json::binary_t&) { return fail("binary value"); }

  bool start_object(std::size_t) { return open(Kind::object); }
  bool start_array(std::size_t) { return open(Kind::array); }

  bool key(Json::string_t& name) {
    if (m_depth != 2) {
      return true;
    }
    m_pending = Field::other;
    for (std::size_t index = 0; index < k_field_names.size(); ++index) {
      if (name == k_field_names[index]) {
        const unsigned bit = 1U << index;
        if ((m_seen & bit) != 0) {
          return fail(element_text() + ": \"" + name + "\" given twice");
        }
        m_seen |= bit;
        m_pending = static_cast<Field>(index);
        break;
      }
    }
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    return fail(error.what());
  }

private:
  bool fail(std::string reason) {
    m_error = std::move(reason);
    return false;
  }

  std::string element_text() const { return "element " + std::to_string(m_elements); }

  bool wrong_type(Field field, Kind kind) {
    const auto name = k_field_names[static_cast<std::size_t>(field)];
    const std::string_view wanted = field == Field::id ? "a 64-bit integer" : "a string";
    return fail(element_text() + ": \"" + std::string(name) + "\" is " + std::string(kind_name(kind)) +
                ", not " + std::string(wanted));
  }

  // The field that the value at depth 2 fills: the member's key in an
  // object element, the position in an array element.
  std::optional<Field> next_field() {
    if (m_element_is_object) {
      return m_pending;
    }
    if (m_count == k_field_names.size()) {
      fail(element_text() + ": array element with more than four values");
      return std::nullopt;
    }
    return static_cast<Field>(m_count++);
  }

  bool integer(std::int64_t value) {
    if (m_depth != 2) {
      return scalar(Kind::integer);
    }
    const auto field = next_field();
    if (!field) {
      return false;
    }
    if (*field == Field::id) {
      m_current.id = value;
      return true;
    }
    return *field == Field::other || wrong_type(*field, Kind::integer);
  }

  // Any value that cannot fill a field: fine only where it is skipped.
  bool scalar(Kind kind) {
    switch (m_depth) {
    case 0:
      return fail("the top-level value is " + std::string(kind_name(kind)) + ", not an array");
    case 1:
      return fail(element_text() + " is " + std::string(kind_name(kind)) + ", not an object or array");
    case 2: {
      const auto field = next_field();
      if (!field) {
        return false;
      }
      return *field == Field::other || wrong_type(*field, kind);
    }
    default:
      return true;
    }
  }

  bool open(Kind kind) {
    if (m_depth == k_max_depth) {
      return fail("nested deeper than " + std::to_string(k_max_depth) + " levels");
    }
    if (m_depth == 1) {
      m_element_is_object = kind == Kind::object;
      m_seen = 0;
      m_count = 0;
      m_pending = Field::other;
    } else if ((m_depth != 0 || kind != Kind::array) && !scalar(kind)) {
      return false;
    }
    ++m_depth;
    return true;
  }

  bool close() {
    --m_depth;
    if (m_depth != 1) {
      return true;
    }
    if (m_element_is_object) {
      if (m_seen != k_all_fields) {
        for (std::size_t index = 0; index < k_field_names.size(); ++index) {
          if ((m_seen & (1U << index)) == 0) {
            return fail(element_text() + ": no \"" + std::string(k_field_names[index]) + "\"");
          }
        }
      }
    } else if (m_count != k_field_names.size()) {
      return fail(element_text() + ": array element with " + std::to_string(m_count) +
                  " values, not four");
    }
    ++m_elements;
    // What the visitor throws is its own failure, not one of the reader's:
    // it is kept and thrown again once the parser is out of the way.
    try {
      m_stopped = !m_visit(ActionView{m_current.id, m_current.action, m_current.ip, m_current.jail});
    } catch (...) {
      m_visitor_failure = std::current_exception();
      m_stopped = true;
    }
    return !m_stopped;
  }

  const ActionVisitor& m_visit;
  std::string m_error;
  bool m_stopped = false;
  std::exception_ptr m_visitor_failure;
  std::size_t m_elements = 0;
  Action m_current;
  std::size_t m_depth = 0;
  std::size_t m_count = 0;
  unsigned m_seen = 0;
  Field m_pending = Field::other;
  bool m_element_is_object = false;
};

} // namespace

std::string to_json(const BanRequest& request) {
  return dump(OrderedJson{
      {"destination_ip", request.destination_ip},
      {"jail", request.jail},
      {"expire_time", request.expire_time ? OrderedJson(to_rfc3339(*request.expire_time)) : nullptr},
      {"description", text_value(request.description)},
      {"version", version_value(request.version)},
  });
}

std::string to_json(const UnbanRequest& request) {
  return dump(OrderedJson{
      {"destination_ip", request.destination_ip},
      {"version", version_value(request.version)},
  });
}

std::string to_json(const ChangesRequest& request) {
  return dump(OrderedJson{{"version", version_value(request.version)}});
}

std::string to_json(const ConfirmRequest& request) {
  // The ids are written here, not by nlohmann, which would first build a
  // value of 16 bytes for each: a confirmation can carry millions of them.
  constexpr std::string_view k_head = R"({"ids":[)";
  const std::string tail = "],\"version\":" + dump(version_value(request.version)) + "}";
  std::array<char, 20> digits{};
  const auto digits_of = [&digits](std::int64_t id) {
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), id).ptr;
    return std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
  };
  std::size_t size = k_head.size() + tail.size();
  for (const auto id : request.ids) {
    size += digits_of(id).size() + 1;
  }
  std::string out;
  out.reserve(size);
  out.append(k_head);
  for (std::size_t i = 0; i < request.ids.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    out.append(digits_of(request.ids[i]));
  }
  out.append(tail);
  return out;
}

std::expected<void, Error> read_actions_fully(std::string_view body, const ActionVisitor& visit) {
  // nlohmann skips a leading byte-order mark, which is not white space in
  // JSON, and takes a NUL byte for the end of the input, which would let
  // anything after it through.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error{"byte-order mark before the value"});
  }
  if (body.find('\0') != std::string_view::npos) {
    return std::unexpected(Error{"NUL byte in the body"});
  }
  ActionReader reader(visit);
  bool whole = false;
  try {
    // Strict: only white space may follow the value. The handler answers
    // every syntax error itself, so the parser reports and does not throw.
    whole = Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json, true, false);
  } catch (const std::exception& error) {
    return std::unexpected(Error{std::string("reader failed: ") + error.what()});
  }
  if (reader.visitor_failure()) {
    std::rethrow_exception(reader.visitor_failure());
  }
  if (!whole && !reader.stopped()) {
    return std::unexpected(Error{reader.error()});
  }
  return {};
}

std::expected<ActionList, Error> ActionList::read(std::string body) {
  // The list is read twice, first to check it whole, then action by action
  // where it is used: that costs a fast walk over the text and saves keeping
  // every action apart from it. Most answers take the fast road; the rest,
  // and every failure, the full one.
  std::size_t size = 0;
  const ActionVisitor count = [&size](const ActionView&) {
    ++size;
    return true;
  };
  if (read_plain_actions(body, count)) {
    return ActionList(std::move(body), size, Form::Plain);
  }
  size = 0;
  if (auto read = read_actions_fully(body, count); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return ActionList(std::move(body), size, Form::Full);
}

void ActionList::for_each(const ActionVisitor& visit) const {
  // The text was read whole before with the same reader: neither can fail now.
  if (m_form == Form::Plain) {
    read_plain_actions(m_body, visit);
  } else {
    (void)read_actions_fully(m_body, visit);
  }
}

} // namespace corvane::api
