// The JSON records: reading the server's list of actions (per byte of body)
// and writing each request body (per record).
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/action_reader.h"
#include "api/wire.h"

namespace {

using namespace corvane::api;

// The shape of each generated element: members by name, four values by position, or named members
// with blanks, escapes and an extra member that the reader must skip.
enum class Form { Object, Array, Escaped };

// The low 24 bits of n become the last three octets, so 100'000 gives 10.1.134.160. Addresses
// repeat only after 2^24 ids.
std::string address_of(std::int64_t n) {
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

// A body of `count` actions as a server sends it.
std::string actions_body(std::int64_t count, Form form) {
  static const std::string k_jails[] = {"sshd", "nginx-http-auth", "postfix-sasl", "dovecot"};
  std::string body = "[";
  for (std::int64_t id = 1; id <= count; ++id) {
    const std::string& jail = k_jails[static_cast<std::size_t>(id) % std::size(k_jails)];
    // The comma goes before each element but the first, as the reader refuses one before the
    // closing bracket. A count of zero gives "[]".
    if (id > 1) {
      body += ',';
    }
    switch (form) {
    case Form::Object:
      body += R"({"id":)" + std::to_string(id) + R"(,"action":"ban","ip":")" + address_of(id) + R"(","jail":")" + jail +
              R"("})";
      break;
    case Form::Array:
      body += "[" + std::to_string(id) + R"(,"ban",")" + address_of(id) + R"(",")" + jail + R"("])";
      break;
    case Form::Escaped:
      // The raw string keeps the backslashes, so the reader cannot return the jail as a view into
      // the body and must decode it: the 15 bytes of escaped prefix become 6. The nested "created"
      // value is checked and dropped.
      body += R"({"id": )" + std::to_string(id) + R"(, "action": "unban", "ip": ")" + address_of(id) +
              R"(", "jail": "\u00e9t\u00e9\/)" + jail + R"(", "created": {"at": [1, 2.5, null]}})";
      break;
    }
  }
  return body + "]";
}

// Reading a list whole and then visiting each action once, as `list` and
// `process` do (a copy of the body included, as the list keeps it).
void bm_read_actions(benchmark::State& state, Form form) {
  const std::string body = actions_body(state.range(0), form);
  for (auto _ : state) {
    auto list = ActionList::read(body);
    // A refused body or a wrong count ends the run with an error, so a mistake in the generator
    // cannot pass for a fast result.
    if (!list || list->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the body did not decode");
      break;
    }
    std::size_t bytes = 0;
    // The sizes are summed inside the callback because decoded texts lie in buffers the reader
    // reuses for the next element. Returning true keeps the walk going.
    list->for_each([&bytes](const ActionView& action) {
      bytes += action.action.size() + action.ip.size() + action.jail.size();
      return true;
    });
    benchmark::DoNotOptimize(bytes);
  }
  // The body counts once per iteration, although its text is walked twice: once by read to check
  // it, once by for_each.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK_CAPTURE(bm_read_actions, object, Form::Object)->Arg(100)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_read_actions, array, Form::Array)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_read_actions, escaped_and_extra_members, Form::Escaped)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);

// The type of the captured record selects the to_json overload, so one loop serves all the request
// bodies.
template <class Record>
void bm_to_json(benchmark::State& state, const Record& record) {
  for (auto _ : state) {
    auto json = to_json(record);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}

const BanRequest k_ban{"203.0.113.77/32", "sshd", corvane::time::ZonedDateTime{2025, 6, 30, 23, 59, 0, 0, 7200},
                       "brute force from the logs", k_client_version};

std::vector<std::int64_t> ids(std::int64_t count) {
  std::vector<std::int64_t> result;
  for (std::int64_t id = 1; id <= count; ++id) {
    result.push_back(id);
  }
  return result;
}

BENCHMARK_CAPTURE(bm_to_json, ban, k_ban);
BENCHMARK_CAPTURE(bm_to_json, unban, UnbanRequest{"2001:db8::/32", k_client_version});
BENCHMARK_CAPTURE(bm_to_json, changes, ChangesRequest{k_client_version});
BENCHMARK_CAPTURE(bm_to_json, confirm_1, ConfirmRequest{ids(1), k_client_version});
// The ids are built before the timed loop. From 1 to 10'000 they have 38'894 digits, so this case
// shows the cost of writing a long list.
BENCHMARK_CAPTURE(bm_to_json, confirm_10000, ConfirmRequest{ids(10'000), k_client_version})
    ->Unit(benchmark::kMicrosecond);

} // namespace
