#include "api/wire.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::api {
namespace {

using OrderedJson = nlohmann::ordered_json;

// dump() escapes only '"', '\\' and U+0000..U+001F (\b \t \n \f \r, else
// lower-case \u00xx) and leaves '/' and non-ASCII alone, which is exactly the
// form the server expects. With `replace`, a text that is not valid UTF-8 (a
// jail name can hold any bytes) is written with U+FFFD in place of each bad
// sequence instead of throwing, so writing cannot fail.
std::string dump(const OrderedJson& value) { return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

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

} // namespace corvane::api
