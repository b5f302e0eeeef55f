#include "api/wire.h"

#include <array>
#include <cstddef>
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

// An action takes some 60 to 100 bytes of JSON; the list is reserved for the
// body's size by this measure, so a large answer is not moved as it grows.
constexpr std::size_t k_typical_action_size = 64;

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

// SAX handler for nlohmann::json::sax_parse that turns the answer to
// "/changes" into actions as it streams by, without building a document.
// Depth 0 is outside everything, 1 inside the list, 2 inside an element,
// 3 and more inside the value of a member that is skipped.
class ActionReader {
public:
  ActionReader(std::vector<Action>& actions, std::size_t body_size)
      : m_actions(actions), m_body_size(body_size) {}

  const std::string& error() const { return m_error; }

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
    switch (*field) {
    case Field::action:
      m_current.action = std::move(value);
      return true;
    case Field::ip:
      m_current.ip = std::move(value);
      return true;
    case Field::jail:
      m_current.jail = std::move(value);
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

  std::string element_text() const { return "element " + std::to_string(m_actions.size()); }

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
    if (m_depth == 0 && kind == Kind::array) {
      m_actions.reserve(m_body_size / k_typical_action_size);
    } else if (m_depth == 1) {
      m_element_is_object = kind == Kind::object;
      m_seen = 0;
      m_count = 0;
      m_pending = Field::other;
      m_current = Action{};
    } else if (!scalar(kind)) {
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
    m_actions.push_back(std::move(m_current));
    return true;
  }

  std::vector<Action>& m_actions;
  std::size_t m_body_size;
  std::string m_error;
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
  return dump(OrderedJson{
      {"ids", request.ids},
      {"version", version_value(request.version)},
  });
}

std::expected<std::vector<Action>, Error> parse_actions(std::string_view body) {
  // Most answers take the fast road; the rest, and every failure, the full one.
  if (auto plain = read_plain_actions(body)) {
    return std::move(*plain);
  }
  return parse_actions_fully(body);
}

std::expected<std::vector<Action>, Error> parse_actions_fully(std::string_view body) {
  // nlohmann skips a leading byte-order mark, which is not white space in
  // JSON, and takes a NUL byte for the end of the input, which would let
  // anything after it through.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error{"byte-order mark before the value"});
  }
  if (body.find('\0') != std::string_view::npos) {
    return std::unexpected(Error{"NUL byte in the body"});
  }
  try {
    std::vector<Action> actions;
    ActionReader reader(actions, body.size());
    // Strict: only white space may follow the value. The handler answers
    // every syntax error itself, so the parser reports and does not throw.
    if (!Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json, true, false)) {
      return std::unexpected(Error{reader.error()});
    }
    return actions;
  } catch (const std::exception& error) {
    return std::unexpected(Error{std::string("reader failed: ") + error.what()});
  }
}

} // namespace corvane::api
