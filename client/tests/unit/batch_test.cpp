#include "ops/batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "enforce/command_runner.h"

namespace corvane::ops {
namespace {

using config::CommandTemplate;

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

// One step of a sequence: an action of the ban ('b') or unban ('u') command,
// or one that runs nothing ('x', refused or of an unknown name).
struct Step {
  char kind;
  std::string ip;
  std::string jail = "sshd";
};

struct GroupingCase {
  const char* name;
  CommandTemplate ban;
  CommandTemplate unban;
  std::vector<Step> steps;
  // "+id" when the action with that id is added, "-" where an action that
  // runs nothing stands, and the arguments of each call when it is made.
  std::vector<std::string> trace;
};

CommandTemplate command(std::vector<std::string> args, std::size_t batch) { return {"p", std::move(args), batch}; }

const CommandTemplate k_ban_one = command({"set", "ravelin", "banip", "{ip}"}, 1);
const CommandTemplate k_ban_three = command({"set", "ravelin", "banip", "{ip}"}, 3);
const CommandTemplate k_unban_three = command({"unban", "{ip}"}, 3);

// The order of calls against the order in which actions come, as the
// operation drives a batch: add each action that runs, flush before one
// that runs nothing and at the end.
std::vector<std::string> trace_of(const GroupingCase& test) {
  std::vector<std::string> trace;
  const auto run = [&](const Batch& batch) {
    const auto members = batch.members();
    trace.push_back(members.size() == 1 ? joined(enforce::expand_arguments(*batch.command(), members[0].values)
                                                     .value_or(std::vector<std::string>{"template fault"}))
                                        : joined(batch.arguments()));
    return true;
  };
  Batch batch;
  std::int64_t id = 0;
  for (const auto& step : test.steps) {
    ++id;
    if (step.kind == 'x') {
      batch.flush(run);
      trace.push_back("-");
      continue;
    }
    trace.push_back("+" + std::to_string(id));
    batch.add(step.kind == 'b' ? test.ban : test.unban, id, {{"ip", step.ip}, {"jail", step.jail}}, run);
  }
  batch.flush(run);
  return trace;
}

TEST(Batch, GathersConsecutiveActionsOfOneCommandThatDifferOnlyInTheAddress) {
  const GroupingCase cases[] = {
      {"without batch every action runs before the next is looked at",
       k_ban_one,
       k_unban_three,
       {{'b', "a"}, {'b', "b"}, {'b', "c"}},
       {"+1", "set ravelin banip a", "+2", "set ravelin banip b", "+3", "set ravelin banip c"}},
      {"a full batch runs at once, the rest at the end",
       k_ban_three,
       k_unban_three,
       {{'b', "a"}, {'b', "b"}, {'b', "c"}, {'b', "d"}, {'b', "e"}},
       {"+1", "+2", "+3", "set ravelin banip a b c", "+4", "+5", "set ravelin banip d e"}},
      {"another command ends a batch; one action alone is an ordinary call",
       k_ban_three,
       k_unban_three,
       {{'b', "a"}, {'b', "b"}, {'u', "a"}, {'b', "c"}},
       {"+1", "+2", "+3", "set ravelin banip a b", "+4", "unban a", "set ravelin banip c"}},
      {"an action that runs nothing ends a batch in its place",
       k_ban_three,
       k_unban_three,
       {{'b', "a"}, {'b', "b"}, {'x', ""}, {'b', "c"}, {'x', ""}},
       {"+1", "+2", "set ravelin banip a b", "-", "+4", "set ravelin banip c", "-"}},
      {"another jail ends a batch where a template names it",
       command({"set", "{jail}", "banip", "{ip}"}, 10),
       k_unban_three,
       {{'b', "a"}, {'b', "b"}, {'b', "c", "web"}, {'b', "d"}},
       {"+1", "+2", "+3", "set sshd banip a b", "+4", "set web banip c", "set sshd banip d"}},
      {"another jail joins where no template names it",
       k_ban_three,
       k_unban_three,
       {{'b', "a"}, {'b', "b", "web"}},
       {"+1", "+2", "set ravelin banip a b"}},
      {"the addresses stand in place of {ip}, wherever it is",
       command({"{ip}", "--jail={jail}"}, 10),
       k_unban_three,
       {{'b', "a"}, {'b', "b"}, {'b', "c"}},
       {"+1", "+2", "+3", "a b c --jail=sshd"}},
      {"another argument that holds the address ends a batch unless it is the same",
       command({"--note={ip:>3}", "{ip}"}, 10),
       k_unban_three,
       {{'b', "a"}, {'b', "a"}, {'b', "b"}},
       {"+1", "+2", "+3", "--note=  a a a", "--note=  b b"}},
      {"an action whose template fails alone runs alone",
       command({"{jail:06}", "{ip}"}, 10),
       k_unban_three,
       {{'b', "a", "longjail"}, {'b', "b", "sshd"}, {'b', "c", "longjail"}, {'b', "d", "longjail"}},
       {"+1", "+2", "longjail a", "template fault", "+3", "+4", "longjail c d"}},
      {"a template that fails for every action leaves each alone",
       command({"{host}", "{ip}"}, 10),
       k_unban_three,
       {{'b', "a"}, {'b', "b"}},
       {"+1", "template fault", "+2", "template fault"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(trace_of(test), test.trace);
  }
}

// The announcement of the call, line end included, stays under 4 KiB: the
// address that would bring it to 4096 bytes starts the next call.
TEST(Batch, EndsACallBeforeItsAnnouncementReaches4KiB) {
  const CommandTemplate ban = command({"banip", "{ip}"}, 1000);
  for (const std::size_t last_line : {4095u, 4096u}) {
    SCOPED_TRACE(last_line);
    std::vector<std::string> ips;
    const auto line_with = [&](std::size_t count) {
      std::vector<std::string> arguments{"banip"};
      arguments.insert(arguments.end(), ips.begin(), ips.begin() + static_cast<std::ptrdiff_t>(count));
      return enforce::announcement(ban.program, arguments) + "\n";
    };
    // Addresses of 9 bytes while one more leaves room for a last one, which
    // brings the line to `last_line` bytes.
    while (line_with(ips.size()).size() + 12 <= last_line) {
      ips.push_back(std::to_string(100000000 + ips.size()));
    }
    ips.push_back(std::string(last_line - line_with(ips.size()).size() - 1, '1'));
    ASSERT_EQ(line_with(ips.size()).size(), last_line);

    std::vector<std::size_t> calls;
    Batch batch;
    const auto run = [&](const Batch& made) {
      calls.push_back(made.members().size());
      return true;
    };
    std::int64_t id = 0;
    for (const auto& ip : ips) {
      batch.add(ban, ++id, {{"ip", ip}, {"jail", "j"}}, run);
    }
    batch.flush(run);
    const auto expected =
        last_line < 4096 ? std::vector<std::size_t>{ips.size()} : std::vector<std::size_t>{ips.size() - 1, 1};
    EXPECT_EQ(calls, expected);
  }
}

} // namespace
} // namespace corvane::ops
