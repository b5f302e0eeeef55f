#include "api/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/version_json.h"

namespace corvane::api {
namespace {

using namespace std::string_literals;

std::string with_version(std::string_view head) { return std::string(head) + support::version_member() + "}"; }

// ---- Request bodies --------------------------------------------------------

// Each request body: the members in the order the server documents, absent
// options and an absent version as null.
TEST(WireToJson, RequestBodies) {
  const time::ZonedDateTime time{.year = 2024, .month = 12, .day = 24, .hour = 18, .offset = 3600};
  struct Case {
    std::string written;
    std::string expected;
  };
  const Case cases[] = {
      {to_json(BanRequest{"10.0.0.1/32", "", std::nullopt, std::nullopt, k_client_version}),
       with_version(R"({"destination_ip":"10.0.0.1/32","jail":"","expire_time":null,"description":null,)")},
      {to_json(BanRequest{"2001:db8::1/64", "sshd", time, "a \"quoted\" word\n", k_client_version}),
       with_version(R"({"destination_ip":"2001:db8::1/64","jail":"sshd","expire_time":"2024-12-24T18:00:00+01:00",)"
                    R"("description":"a \"quoted\" word\n",)")},
      {to_json(UnbanRequest{"192.0.2.7/32", k_client_version}), with_version(R"({"destination_ip":"192.0.2.7/32",)")},
      {to_json(ChangesRequest{k_client_version}), with_version("{")},
      {to_json(ConfirmRequest{{3, 7}, k_client_version}), with_version(R"({"ids":[3,7],)")},
      {to_json(ConfirmRequest{{-4}, k_client_version}), with_version(R"({"ids":[-4],)")},
      {to_json(ConfirmRequest{{}, k_client_version}), with_version(R"({"ids":[],)")},
      {to_json(ConfirmRequest{{INT64_MIN, INT64_MAX}, k_client_version}),
       with_version(R"({"ids":[-9223372036854775808,9223372036854775807],)")},
      {to_json(ChangesRequest{}), R"({"version":null})"},
      {to_json(UnbanRequest{"192.0.2.7/32", std::nullopt}), R"({"destination_ip":"192.0.2.7/32","version":null})"},
      {to_json(ChangesRequest{ClientVersion{-1, 2147483647, 0}}),
       R"({"version":{"major":-1,"minor":2147483647,"patch":0}})"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(test.written, test.expected);
  }
}

// The ids are written by hand: the body must be what a general JSON writer
// makes of the same record, for ids of every length and sign.
TEST(WireToJson, ConfirmIsWhatAGeneralWriterWrites) {
  std::vector<std::int64_t> ids = {0, INT64_MIN, INT64_MAX, INT64_MIN + 1, INT64_MAX - 1};
  for (std::int64_t power = 1; power <= INT64_MAX / 10; power *= 10) {
    for (const std::int64_t id : {power - 1, power, power + 1}) {
      ids.push_back(id);
      ids.push_back(-id);
    }
  }
  for (const auto& version : {std::optional(k_client_version), std::optional(ClientVersion{-1, 2147483647, 0}),
                              std::optional<ClientVersion>()}) {
    nlohmann::ordered_json version_value = nullptr;
    if (version) {
      version_value = {{"major", version->major}, {"minor", version->minor}, {"patch", version->patch}};
    }
    for (const auto& some : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{ids.front()}, ids}) {
      const nlohmann::ordered_json expected = {{"ids", some}, {"version", version_value}};
      EXPECT_EQ(to_json(ConfirmRequest{some, version}), expected.dump()) << some.size();
    }
  }
}

// Only '"', '\\' and the control characters are escaped; '/', DEL and
// non-ASCII text stay as they are.
TEST(WireToJson, EscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"\xC3\xA9/\xC3\xBC", "\xC3\xA9/\xC3\xBC"},
      {"\x1b[0m", "\\u001b[0m"},
      {"\"\\", "\\\"\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x01\x0b\x1f\x7f", "\\u0001\\u000b\\u001f\x7f"},
      {"a\0b"s, "a\\u0000b"},
      {"\xF0\x9F\x98\x80 </script>", "\xF0\x9F\x98\x80 </script>"},
  };
  for (const auto& c : cases) {
    const UnbanRequest request{c.text, std::nullopt};
    EXPECT_EQ(to_json(request), "{\"destination_ip\":\"" + c.written + "\",\"version\":null}") << c.text;
  }
}

// A jail name can hold bytes that are not UTF-8; each bad sequence becomes
// U+FFFD and the body stays valid JSON.
TEST(WireToJson, InvalidUtf8IsReplacedNotThrown) {
  const BanRequest request{"10.0.0.1/32", "jail\xFF\xC3", std::nullopt, "ok \xC3\xA9", std::nullopt};
  EXPECT_EQ(to_json(request),
            "{\"destination_ip\":\"10.0.0.1/32\",\"jail\":\"jail\xEF\xBF\xBD\xEF\xBF\xBD\","
            "\"expire_time\":null,\"description\":\"ok \xC3\xA9\",\"version\":null}");
}

} // namespace
} // namespace corvane::api
