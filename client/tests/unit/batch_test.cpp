/*
 * Tests how apply_actions gathers bans and unbans into shared command calls, without starting a
 * process. Small helpers turn literal actions into a server list and templates into a command set.
 * A fake runner records the calls that come out and can fail chosen ones. The first two tests
 * compare status, confirmed ids and call texts with fixed tables; the next probes the length limit
 * of a call. The last applies random lists twice, batched and unbatched, and expects the same
 * result once shared calls are split back into single addresses.
 */
#include "ops/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "api/action_reader.h"
#include "api/wire.h"
#include "core/exit_status.h"
#include "enforce/command_runner.h"
#include "ops/apply.h"

namespace corvane::ops {
namespace {

using config::CommandTemplate;
using config::Fail2BanCommands;

// Stands in for the process runner: keeps each call and fails those that
// `fails` picks, starting nothing.
class FakeCommandRunner final : public enforce::CommandRunner {
public:
  // Leaves m_fails empty, so every call succeeds.
  FakeCommandRunner() = default;
  explicit FakeCommandRunner(std::function<bool(const enforce::Call&)> fails) : m_fails(std::move(fails)) {}

  // The call is recorded before the verdict, so a failed attempt stays in `calls`. The expected
  // tables rely on this: they list a failed shared call followed by its single retries.
  std::expected<void, Error> run(const enforce::Call& call) override {
    calls.push_back(call);
    if (failed(call)) {
      return std::unexpected(Error{"Return status is not successful!"});
    }
    return {};
  }

  // Public and const because effective_calls asks it again about recorded calls after the run. The
  // predicate must therefore depend on the call alone, or the second answer could differ from the
  // first.
  bool failed(const enforce::Call& call) const { return m_fails && m_fails(call); }

  std::vector<enforce::Call> calls;

private:
  // An empty function means that nothing fails; it is tested before use because calling an empty
  // std::function throws.
  std::function<bool(const enforce::Call&)> m_fails;
};

// Fails every call that carries `address`.
std::function<bool(const enforce::Call&)> failing_with(std::string address) {
  // Compares whole arguments, so an address embedded in a longer argument such as "--note=..."
  // does not match. A shared call fails as soon as one of its addresses matches, even if the
  // others would succeed alone.
  return [address = std::move(address)](const enforce::Call& call) {
    return std::ranges::find(call.arguments, address) != call.arguments.end();
  };
}

// Fails every call of more than one address.
bool shared(const enforce::Call& call) { return call.arguments.size() > 4; }

struct Action {
  std::string name;
  std::string ip;
  std::string jail = "sshd";
};

// The actions as a server's list, ids from 1 on.
api::ActionList list_of(const std::vector<Action>& actions) {
  // The JSON is pasted together without escaping, so names, addresses and jails here must not
  // contain quotes or backslashes. Text that does not parse makes value() throw and so fails the
  // test.
  std::string body = "[";
  std::int64_t id = 0;
  for (const auto& action : actions) {
    // Ids follow the position in the list, so {1, 2, 3} in an expected outcome means the first
    // three actions. Id 1 also marks the entry that takes no comma before it.
    ++id;
    body += (id == 1 ? "" : ",") + std::string(R"({"id":)") + std::to_string(id) + R"(,"action":")" + action.name +
            R"(","ip":")" + action.ip + R"(","jail":")" + action.jail + R"("})";
  }
  return api::ActionList::read(body + "]").value();
}

Action ban(std::string ip, std::string jail = "sshd") { return {"ban", std::move(ip), std::move(jail)}; }
// Leaves the jail at its default, "sshd".
Action unban(std::string ip) { return {"unban", std::move(ip)}; }
// Actions that run nothing: one of an unknown name, one refused.
const Action k_unknown{"noop", "192.0.2.1"};
const Action k_refused{"ban", "no address"};

// The program is the single letter "p"; the length test counts it when it works out the size of
// the announcement.
CommandTemplate command(std::vector<std::string> args, std::size_t batch) { return {"p", std::move(args), batch}; }

// All three commands share program "p", which is enough where only arguments are compared.
// effective_calls tells templates apart by program, so it needs a set with distinct names instead.
Fail2BanCommands commands(CommandTemplate ban, CommandTemplate unban = command({"unban", "{ip}"}, 3)) {
  return {std::move(ban), std::move(unban), {"p", {"reload", "{jail}"}, 1}};
}

const CommandTemplate k_ban_one = command({"set", "ravelin", "banip", "{ip}"}, 1);
const CommandTemplate k_ban_three = command({"set", "ravelin", "banip", "{ip}"}, 3);

// What one run comes to, compared as a whole: the order of ids and of calls counts, not just their
// content.
struct Outcome {
  int status;
  std::vector<std::int64_t> handled;
  // The arguments of each call, joined by blanks.
  std::vector<std::string> calls;

  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints readable values when a comparison
// fails.
void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "status " << outcome.status << ", handled " << testing::PrintToString(outcome.handled) << ", calls "
       << testing::PrintToString(outcome.calls);
}

// Takes the runner by value, so each table row starts with its own empty record; the calls are
// read back from that copy after apply_actions has filled it.
Outcome apply(const Fail2BanCommands& commands, const std::vector<Action>& actions,
              FakeCommandRunner runner = FakeCommandRunner()) {
  auto [status, handled] = apply_actions(commands, list_of(actions), runner);
  Outcome outcome{status, std::move(handled), {}};
  for (const auto& call : runner.calls) {
    std::string joined;
    for (const auto& argument : call.arguments) {
      joined += (joined.empty() ? "" : " ") + argument;
    }
    outcome.calls.push_back(joined);
  }
  return outcome;
}

constexpr int k_ok = k_exit_success;
constexpr int k_failed = k_exit_failure;

TEST(Batch, GathersConsecutiveActionsOfOneCommandThatDifferOnlyInTheAddress) {
  const struct {
    const char* name;
    Fail2BanCommands commands;
    std::vector<Action> actions;
    Outcome outcome;
  } cases[] = {
      {"without batch every action is a call of its own",
       commands(k_ban_one),
       {ban("10.0.0.1"), ban("10.0.0.2"), ban("10.0.0.3")},
       {k_ok, {1, 2, 3}, {"set ravelin banip 10.0.0.1", "set ravelin banip 10.0.0.2", "set ravelin banip 10.0.0.3"}}},
      {"a full batch runs at once, the rest at the end",
       commands(k_ban_three),
       {ban("10.0.0.1"), ban("10.0.0.2"), ban("10.0.0.3"), ban("10.0.0.4"), ban("10.0.0.5")},
       {k_ok,
        {1, 2, 3, 4, 5},
        {"set ravelin banip 10.0.0.1 10.0.0.2 10.0.0.3", "set ravelin banip 10.0.0.4 10.0.0.5"}}},
      {"another command ends a batch; one action alone is an ordinary call",
       commands(k_ban_three),
       {ban("10.0.0.1"), ban("10.0.0.2"), unban("10.0.0.1"), ban("10.0.0.3")},
       {k_ok, {1, 2, 3, 4}, {"set ravelin banip 10.0.0.1 10.0.0.2", "unban 10.0.0.1", "set ravelin banip 10.0.0.3"}}},
      {"an action that runs nothing runs what waits first and is confirmed in its place",
       commands(k_ban_three),
       {ban("10.0.0.1"), ban("10.0.0.2"), k_unknown, ban("10.0.0.3"), k_refused},
       {k_ok, {1, 2, 3, 4, 5}, {"set ravelin banip 10.0.0.1 10.0.0.2", "set ravelin banip 10.0.0.3"}}},
      {"another jail ends a batch where a template names it",
       commands(command({"set", "{jail}", "banip", "{ip}"}, 10)),
       {ban("10.0.0.1"), ban("10.0.0.2"), ban("10.0.0.3", "web"), ban("10.0.0.4")},
       {k_ok, {1, 2, 3, 4}, {"set sshd banip 10.0.0.1 10.0.0.2", "set web banip 10.0.0.3", "set sshd banip 10.0.0.4"}}},
      {"another jail joins where no template names it",
       commands(k_ban_three),
       {ban("10.0.0.1"), ban("10.0.0.2", "web")},
       {k_ok, {1, 2}, {"set ravelin banip 10.0.0.1 10.0.0.2"}}},
      {"the addresses stand in place of {ip}, wherever it is",
       commands(command({"{ip}", "--jail={jail}"}, 10)),
       {ban("10.0.0.1"), ban("10.0.0.2"), ban("10.0.0.3")},
       {k_ok, {1, 2, 3}, {"10.0.0.1 10.0.0.2 10.0.0.3 --jail=sshd"}}},
      {"another argument that holds the address ends a batch unless it is the same",
       commands(command({"--note={ip:>9}", "{ip}", "{jail}"}, 10)),
       {ban("10.0.0.1"), ban("10.0.0.1"), ban("10.0.0.2")},
       {k_ok, {1, 2, 3}, {"--note= 10.0.0.1 10.0.0.1 10.0.0.1 sshd", "--note= 10.0.0.2 10.0.0.2 sshd"}}},
      {"a template fault runs what waits, then ends the run",
       commands(command({"{jail:06}", "{ip}"}, 10)),
       {ban("10.0.0.1", "longjail"), ban("10.0.0.2", "sshd"), ban("10.0.0.3", "longjail")},
       {k_failed, {1}, {"longjail 10.0.0.1"}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(apply(test.commands, test.actions), test.outcome);
  }
}

// A shared call that fails runs its actions one by one, so the run comes to
// what it would have without `batch`.
TEST(Batch, FailedSharedCallRunsEachActionAlone) {
  // The first three bans fill a batch of 3; the fourth action runs nothing but is still confirmed,
  // so a failure of the last ban leaves ids 1 to 4.
  const std::vector<Action> actions{ban("10.0.0.1"), ban("10.0.0.2"), ban("10.0.0.3"), k_unknown, ban("10.0.0.4")};
  const struct {
    const char* name;
    Fail2BanCommands commands;
    std::vector<Action> actions;
    std::function<bool(const enforce::Call&)> fails;
    Outcome outcome;
  } cases[] = {
      {"each succeeds alone: all confirmed, the run goes on",
       commands(k_ban_three),
       actions,
       shared,
       {k_ok,
        {1, 2, 3, 4, 5},
        {"set ravelin banip 10.0.0.1 10.0.0.2 10.0.0.3", "set ravelin banip 10.0.0.1", "set ravelin banip 10.0.0.2",
         "set ravelin banip 10.0.0.3", "set ravelin banip 10.0.0.4"}}},
      {"the first that fails alone ends the run; those before it are confirmed",
       commands(k_ban_three),
       actions,
       failing_with("10.0.0.2"),
       {k_failed,
        {1},
        {"set ravelin banip 10.0.0.1 10.0.0.2 10.0.0.3", "set ravelin banip 10.0.0.1", "set ravelin banip 10.0.0.2"}}},
      {"the first fails alone: nothing is confirmed",
       commands(k_ban_three),
       actions,
       failing_with("10.0.0.1"),
       {k_failed, {}, {"set ravelin banip 10.0.0.1 10.0.0.2 10.0.0.3", "set ravelin banip 10.0.0.1"}}},
      {"a failure after a refused action keeps the ids before it",
       commands(k_ban_three),
       actions,
       failing_with("10.0.0.4"),
       {k_failed, {1, 2, 3, 4}, {"set ravelin banip 10.0.0.1 10.0.0.2 10.0.0.3", "set ravelin banip 10.0.0.4"}}},
      {"a lone action that fails runs once, though it began a batch",
       commands(k_ban_three),
       {ban("10.0.0.1"), unban("10.0.0.1")},
       failing_with("10.0.0.1"),
       {k_failed, {}, {"set ravelin banip 10.0.0.1"}}},
      {"a lone action that another could not join runs once",
       commands(command({"set", "{jail}", "banip", "{ip}"}, 3)),
       {ban("10.0.0.1", "sshd"), ban("10.0.0.2", "web")},
       failing_with("10.0.0.1"),
       {k_failed, {}, {"set sshd banip 10.0.0.1"}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(apply(test.commands, test.actions, FakeCommandRunner(test.fails)), test.outcome);
  }
}

// An IPv4 address of `length` bytes, 7 to 15.
std::string address_of_length(std::size_t length) {
  std::string octets[4] = {"1", "1", "1", "1"};
  for (std::size_t extra = length - 7, i = 0; extra > 0; --extra, i = (i + 1) % 4) {
    octets[i] += '1';
  }
  return octets[0] + "." + octets[1] + "." + octets[2] + "." + octets[3];
}

// The announcement of a shared call, line end included, stays under 4 KiB:
// the address that would bring it to 4096 bytes starts the next call.
TEST(Batch, EndsACallBeforeItsAnnouncementReaches4KiB) {
  // The batch of 1000 is far above the 452 addresses used here, so only the length can split the
  // call.
  const auto ban_commands = commands(command({"banip", "{ip}"}, 1000));
  for (const std::size_t last_line : {4095u, 4096u}) {
    SCOPED_TRACE(last_line);
    std::vector<Action> actions;
    std::vector<std::string> arguments{"banip"};
    // "Running command p banip" and each address after a blank, then the
    // line end.
    std::size_t line = std::string("Running command p banip\n").size();
    // Each step adds a blank and eight characters, 9 bytes. Stopping at 16 or less leaves 8 to 16
    // bytes, which is one blank plus an address of 7 to 15. For 4095, the line starts at 24 bytes,
    // 451 steps bring it to 4083, and the last address takes 11 characters.
    while (last_line - line > 16) {
      actions.push_back(ban("10.0.0.1"));
      line += 9;
    }
    actions.push_back(ban(address_of_length(last_line - line - 1)));
    FakeCommandRunner runner;
    const auto [status, handled] = apply_actions(ban_commands, list_of(actions), runner);
    EXPECT_EQ(status, k_ok);
    EXPECT_EQ(handled.size(), actions.size());
    std::vector<std::size_t> addresses;
    for (const auto& call : runner.calls) {
      // The template has one argument besides the address, so the rest are addresses.
      addresses.push_back(call.arguments.size() - 1);
      // The announcement itself has no line end, hence the added 1.
      EXPECT_LT(call.announcement.size() + 1, 4096u);
    }
    // At 4095 bytes all addresses fit in one call; at 4096 the last one moves to a call of its
    // own.
    const auto expected =
        last_line < 4096 ? std::vector<std::size_t>{actions.size()} : std::vector<std::size_t>{actions.size() - 1, 1};
    EXPECT_EQ(addresses, expected);
    if (last_line < 4096) {
      // Stops the test before calls[0] is read from an empty record.
      ASSERT_EQ(runner.calls.size(), 1u);
      EXPECT_EQ(runner.calls[0].announcement.size() + 1, last_line);
    }
  }
}

// What a list comes to, with or without `batch`: each address that reached
// a command, with its other arguments, in the order they reached it.
std::vector<std::string> effective_calls(const Fail2BanCommands& commands, const FakeCommandRunner& runner) {
  std::vector<std::string> effective;
  for (const auto& call : runner.calls) {
    // A failed shared call is left out because its addresses come again as single calls; counting
    // both would list them twice.
    if (runner.failed(call)) {
      continue;
    }
    // Every recorded call must come from one of the three templates, since `made` is dereferenced
    // without a check. If programs were equal, the last match would win.
    const CommandTemplate* made = nullptr;
    for (const auto* each : {&commands.ban_command, &commands.unban_command, &commands.unban_all_command}) {
      if (each->program == call.program) {
        made = each;
      }
    }
    const auto slot = made->address_slot();
    // A shared call is longer than its template by one argument for each address after the first:
    // 6 arguments from a template of 4 make 3 addresses. A template without an address slot counts
    // as one call, kept whole.
    const std::size_t addresses = slot ? call.arguments.size() - made->args.size() + 1 : 1;
    for (std::size_t address = 0; address < addresses; ++address) {
      std::string text = call.program;
      for (std::size_t i = 0; i < call.arguments.size(); ++i) {
        // Keeps the arguments before and after the run of addresses and just one address from it.
        // With slot 3 and three addresses, the second pass keeps arguments 0 to 2 and 4.
        if (!slot || i < *slot || i >= *slot + addresses || i == *slot + address) {
          text += " " + call.arguments[i];
        }
      }
      effective.push_back(text);
    }
  }
  return effective;
}

TEST(Batch, RandomListsComeToTheSameWithAndWithoutBatch) {
  // The program names differ so that effective_calls can find the template of a call. The slot
  // comes last in one and first in the other, which covers arguments on both sides of the
  // addresses.
  const Fail2BanCommands batched{{"ban", {"set", "{jail}", "banip", "{ip}"}, 3},
                                 {"unban", {"{ip}", "--from={jail}"}, 4},
                                 {"unban-all", {"reload", "--unban", "{jail}"}, 1}};
  Fail2BanCommands alone = batched;
  alone.ban_command.batch = 1;
  alone.unban_command.batch = 1;
  const std::vector<std::string> ips{"10.0.0.1", "10.0.0.2", "10.0.0.3", "2001:db8::1", "192.0.2.9"};
  const std::vector<std::string> jails{"sshd", "web"};
  // A fixed seed keeps the lists the same from run to run of one build.
  std::mt19937 random(35);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  // Addresses that reached a command in a call with others.
  std::size_t gathered = 0;
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(round);
    std::vector<Action> actions(std::uniform_int_distribution<std::size_t>(0, 30)(random));
    for (auto& action : actions) {
      // Mostly bans and unbans, so that batches form.
      switch (std::uniform_int_distribution<int>(0, 9)(random)) {
      case 0:
        action = k_unknown;
        break;
      case 1:
        action = k_refused;
        break;
      case 2:
        action = {"unban-all", "", pick(jails)};
        break;
      case 3:
      case 4:
      case 5:
        action = {"unban", pick(ips), pick(jails)};
        break;
      default:
        action = ban(pick(ips), pick(jails));
      }
    }
    // A run fails where this address reaches a command alone, or not at all.
    const std::string failing = round % 2 == 0 ? "192.0.2.9" : "none";
    FakeCommandRunner with(failing_with(failing));
    FakeCommandRunner without(failing_with(failing));
    const auto applied_with = apply_actions(batched, list_of(actions), with);
    const auto applied_without = apply_actions(alone, list_of(actions), without);
    EXPECT_EQ(applied_with.status, applied_without.status);
    EXPECT_EQ(applied_with.handled, applied_without.handled);
    const auto effective = effective_calls(batched, with);
    EXPECT_EQ(effective, effective_calls(alone, without));
    // A successful call of three addresses gives three entries for one call and adds 2; a call of
    // one address adds nothing.
    gathered += effective.size() - static_cast<std::size_t>(std::ranges::count_if(
                                       with.calls, [&](const enforce::Call& call) { return !with.failed(call); }));
  }
  // Some of the addresses shared a call.
  EXPECT_GT(gathered, 500u);
}

} // namespace
} // namespace corvane::ops
