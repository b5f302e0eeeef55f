// `process` with the client's own default commands against a real
// fail2ban-server: what the coordination server queues really lands in the
// jail and really lifts, whatever form an address comes in, and every action
// is confirmed once it has been dealt with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "net/ip_prefix.h"
#include "support/action_queue.h"
#include "support/child_process.h"
#include "support/client_command.h"
#include "support/config_file.h"
#include "support/fail2ban_server.h"
#include "support/pki.h"
#include "support/pki_fixture.h"

namespace corvane {
namespace {

using support::ActionQueueServer;
using support::ChildOptions;
using support::ChildResult;
using support::Fail2BanServer;
using support::ScratchDir;
using testing::ElementsAreArray;
using testing::IsEmpty;

// The jail the default commands name.
constexpr const char* k_jail = "ravelin";

std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.starts_with(prefix)) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<std::int64_t> ids_of(const std::vector<api::Action>& actions) {
  std::vector<std::int64_t> ids;
  for (const auto& action : actions) {
    ids.push_back(action.id);
  }
  return ids;
}

// The announcement of `command` with {ip} and {jail} filled in.
std::string announced(const config::CommandTemplate& command, const std::string& ip, const std::string& jail) {
  std::string line = "Running command " + command.program;
  for (auto argument : command.args) {
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{ip}", ip}, {"{jail}", jail}}) {
      for (auto at = argument.find(name); at != std::string::npos; at = argument.find(name, at + value.size())) {
        argument.replace(at, name.size(), value);
      }
    }
    line += " " + argument;
  }
  return line;
}

// One fail2ban server and one PKI for the suite: both are slow to make.
// Each test has a coordination server of its own.
class Fail2BanEndToEnd : public support::PkiFixture<> {
protected:
  static void SetUpTestSuite() {
    s_unavailable = Fail2BanServer::unavailable();
    if (s_unavailable) {
      return;
    }
    try {
      PkiFixture::SetUpTestSuite();
      s_dir = std::make_unique<ScratchDir>();
      s_fail2ban = std::make_unique<Fail2BanServer>(*s_dir, k_jail);
    } catch (const std::exception& error) {
      s_start_error = error.what();
    }
  }

  static void TearDownTestSuite() {
    s_fail2ban.reset();
    s_dir.reset();
    PkiFixture::TearDownTestSuite();
  }

  void SetUp() override {
    if (s_unavailable) {
      GTEST_SKIP() << "fail2ban cannot run here: " << *s_unavailable;
    }
    ASSERT_TRUE(s_fail2ban) << s_start_error;
    m_queue = std::make_unique<ActionQueueServer>(pki());
    m_commands = fail2ban().driving(config::Fail2BanCommands::defaults());
    m_config = write_config("config.toml", m_commands);
    // Only the socket differs: every command fails as when fail2ban is down.
    m_broken_config = write_config(
        "broken.toml", fail2ban().driving(config::Fail2BanCommands::defaults(), m_dir.path() + "/no-such.sock"));
  }

  // Every test starts from an empty jail, whatever the one before left.
  void TearDown() override {
    if (s_fail2ban) {
      s_fail2ban->client({"unban", "--all"});
    }
  }

  static Fail2BanServer& fail2ban() { return *s_fail2ban; }

  std::string write_config(const std::string& name, const config::Fail2BanCommands& commands) const {
    auto config = pki().config(m_dir, m_queue->base_address());
    config.fail2ban_commands = commands;
    return support::write_config(m_dir, config, name);
  }

  // A whole process group, as systemd runs it; fail2ban-client takes a
  // Python start per call, so a run may take long on a loaded machine.
  ChildResult process(const std::string& config, ChildOptions options = {}) const {
    options.own_process_group = true;
    options.timeout = std::chrono::minutes(10);
    return support::run_client(CORVANE_CLIENT_PATH, {"-c", config, "process"}, options);
  }

  std::string report(const ChildResult& child) const {
    return "stdout:\n" + child.out + "stderr:\n" + child.err + "fail2ban log:\n" + fail2ban().log();
  }

  static inline std::optional<std::string> s_unavailable;
  static inline std::string s_start_error;
  static inline std::unique_ptr<ScratchDir> s_dir;
  static inline std::unique_ptr<Fail2BanServer> s_fail2ban;

  ScratchDir m_dir;
  std::unique_ptr<ActionQueueServer> m_queue;
  config::Fail2BanCommands m_commands;
  std::string m_config;
  std::string m_broken_config;
};

// ---- The model -------------------------------------------------------------

// An address or network the server may name, in every way it may write it:
// a network also with host bits, and inside one another.
struct Subject {
  std::vector<std::string> forms;
  // What {ip} becomes.
  std::string handed;
  // How the jail lists it once banned, where that differs.
  std::string listed_as{};

  const std::string& listed() const { return listed_as.empty() ? handed : listed_as; }
};

const Subject k_subjects[] = {
    {{"198.51.100.0/24", "198.51.100.0/255.255.255.0", "198.51.100.77/24", "::ffff:198.51.100.0/120",
      "::FFFF:198.51.100.77/120"},
     "198.51.100.0/24"},
    {{"2001:db8:1::/64", "2001:DB8:1:0::/64", "2001:0db8:0001:0000:0000:0000:0000:0000/64", "2001:db8:1::1/64",
      "2001:db8:1:0:ffff::/64"},
     "2001:db8:1::/64"},
    {{"203.0.113.7", "203.0.113.7/32", "203.0.113.7/255.255.255.255"}, "203.0.113.7"},
    {{"203.0.113.9/32", "::ffff:203.0.113.9", "::FFFF:CB00:7109/128"}, "203.0.113.9"},
    {{"2001:db8::7", "2001:db8::7/128", "2001:DB8:0:0::7"}, "2001:db8::7"},
    {{"198.51.100.7", "198.51.100.7/32"}, "198.51.100.7"},
    {{"2001:db8:1::7/128", "2001:DB8:1::7"}, "2001:db8:1::7"},
    // A /8 around a /16 around a host, and a /32 around a /64 of the same
    // network address, around hosts and the /64 above.
    {{"10.0.0.0/8", "10.1.2.3/8", "10.200.3.4/255.0.0.0"}, "10.0.0.0/8"},
    {{"10.1.0.0/16", "10.1.2.3/16", "10.1.255.255/255.255.0.0"}, "10.1.0.0/16"},
    {{"10.1.2.3", "10.1.2.3/32"}, "10.1.2.3"},
    {{"2001:db8::/32", "2001:db8::1/32", "2001:DB8:FFFF::/32"}, "2001:db8::/32"},
    {{"2001:db8::/64", "2001:db8::1/64", "2001:DB8:0:0:ffff::/64"}, "2001:db8::/64"},
    // Hosts at a network's own address: their unban leaves the network.
    {{"10.0.0.0", "10.0.0.0/32"}, "10.0.0.0"},
    {{"2001:db8::", "2001:DB8::/128"}, "2001:db8::"},
    // IPv4-compatible: fail2ban lists the last 32 bits dotted, but reads a
    // network only without them, so its unban never names the network as
    // listed and lifts every ban inside, the host below too.
    {{"::203.0.113.19", "::cb00:7113", "::CB00:7113/128"}, "::203.0.113.19"},
    {{"::203.0.113.0/120", "::cb00:7100/120", "::203.0.113.77/120", "::CB00:7177/120"},
     "::cb00:7100/120",
     "::203.0.113.0/120"},
};

// Values no command may see: each such action is refused before anything
// runs. The last two are options of fail2ban-client that would empty every
// jail on the host or end the server.
const api::Action k_hostile[] = {
    {0, "unban", "--all", k_jail},
    {0, "ban", "-h", k_jail},
    {0, "unban-all", "--all", k_jail},
    {0, "ban", "203.0.113.7\nRunning command fail2ban-client unban --all", k_jail},
    {0, "unban", "203.0.113.7\r", k_jail},
    {0, "ban", "\x1b[2J203.0.113.7", k_jail},
    {0, "ban", std::string("203.0.113.7\0", 12), k_jail},
    {0, "unban", "203.0.113.7 ", k_jail},
    {0, "ban", "host.example", k_jail},
    {0, "ban", "203.0.113.7/33", k_jail},
    {0, "ban", std::string(300, '1'), k_jail},
    {0, "ban", "10.9.9.9/0", k_jail},
    {0, "ban", "::/0", k_jail},
    {0, "ban", "203.0.113.7", "-x"},
    {0, "unban-all", "", "ravelin\nstop"},
};

// Names that select no command, with the text that reports them.
const std::pair<std::string, std::string> k_unknown_names[] = {
    {"Ban", "Ban"},   {"unban_all", "unban_all"},        {"reload", "reload"},
    {"ban ", "ban "}, {"Unban\n--all", "Unban\\n--all"},
};

enum class Kind { Ban, Unban, UnbanAll, Refused, Unknown };

struct ModelAction {
  api::Action action;
  Kind kind = Kind::Ban;
  std::size_t subject = 0;
  // For an unknown name: how its report shows it.
  std::string shown_name{};

  bool runs() const { return kind == Kind::Ban || kind == Kind::Unban || kind == Kind::UnbanAll; }
};

// The jail as the model sees it: the texts under which fail2ban lists its
// bans, which are the texts the client hands it but for IPv4-compatible
// networks.
using JailModel = std::set<std::string>;

// fail2ban's rule for an unban of `unban`: a ban of exactly that text is
// lifted alone. Otherwise, for a network, every ban whose address lies
// inside it, whatever that ban's own prefix: a wider network that starts
// inside is lifted too. An unban of a single host lifts that host alone.
void unban_in(JailModel& jail, const std::string& unban) {
  if (jail.erase(unban) != 0) {
    return;
  }
  const auto network = net::parse_ip_prefix(unban).value();
  if (network.prefix == (network.is_v6 ? 128 : 32)) {
    return;
  }
  std::erase_if(jail, [&](const std::string& banned) {
    auto address = net::parse_ip_prefix(banned).value();
    address.prefix = network.prefix;
    return address.is_v6 == network.is_v6 && address.network() == network;
  });
}

void apply(JailModel& jail, const ModelAction& action) {
  switch (action.kind) {
  case Kind::Ban:
    jail.insert(k_subjects[action.subject].listed());
    break;
  case Kind::Unban:
    unban_in(jail, k_subjects[action.subject].handed);
    break;
  case Kind::UnbanAll:
    jail.clear();
    break;
  case Kind::Refused:
  case Kind::Unknown:
    break;
  }
}

// The jail as fail2ban-client lists it, sorted.
std::vector<std::string> listed(const JailModel& jail) { return {jail.begin(), jail.end()}; }

class ActionSource {
public:
  explicit ActionSource(std::uint64_t seed) : m_random(seed) {}

  ModelAction next() {
    ModelAction made;
    const auto roll = pick(100);
    if (roll < 38) {
      made = address_action(Kind::Ban, "ban");
    } else if (roll < 70) {
      made = address_action(Kind::Unban, "unban");
    } else if (roll < 76) {
      static const std::pair<std::string, std::string> k_values[] = {
          {"", k_jail}, {"0.0.0.0/0", k_jail}, {"*", ""}, {"all", "sshd"}};
      const auto& [ip, jail] = k_values[pick(std::size(k_values))];
      made = {{0, "unban-all", ip, jail}, Kind::UnbanAll};
    } else if (roll < 90) {
      made = {k_hostile[pick(std::size(k_hostile))], Kind::Refused};
    } else {
      const auto& [name, shown] = k_unknown_names[pick(std::size(k_unknown_names))];
      made = address_action(Kind::Unknown, name);
      made.shown_name = shown;
    }
    made.action.id = m_next_id++;
    return made;
  }

  std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(m_random); }

private:
  ModelAction address_action(Kind kind, const std::string& name) {
    const auto subject = pick(std::size(k_subjects));
    const auto& forms = k_subjects[subject].forms;
    return {{0, name, forms[pick(forms.size())], k_jail}, kind, subject};
  }

  std::mt19937_64 m_random;
  // Far from zero, so that ids that outgrow 32 bits are part of the check.
  std::int64_t m_next_id = (std::int64_t{1} << 32) - 20;
};

std::uint64_t from_environment(const char* name, std::uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::stoull(text) : otherwise;
}

enum class RunEnd { Whole, CommandsFail, OneFails, Killed };

constexpr const char* k_command_failed = "Unable to run previous command. Error: Return status is not successful!";

// How each refused action and each unknown name among `actions` is
// reported: the refusal up to its reason, the unknown name whole.
std::vector<std::string> expected_reports(const std::vector<ModelAction>& actions) {
  std::vector<std::string> lines;
  for (const auto& action : actions) {
    if (action.kind == Kind::Refused) {
      lines.push_back("Refused action " + std::to_string(action.action.id) + ": ");
    } else if (action.kind == Kind::Unknown) {
      lines.push_back("Unknown action name " + action.shown_name + " ");
    }
  }
  return lines;
}

std::vector<std::string> reports(const std::string& err) {
  std::vector<std::string> lines;
  for (const auto& line : lines_starting(err, "")) {
    if (line.starts_with("Refused action ")) {
      lines.push_back(line.substr(0, line.find(": ") + 2));
    } else if (line.starts_with("Unknown action name ")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The calls that run the actions among `actions`, in order: consecutive
// bans, or unbans, share one call up to `batch` of them (the default
// commands name no jail, and the addresses stay far below the bound of an
// announcement); an unban-all, or an action that runs nothing, stands apart.
struct ModelCall {
  std::vector<const ModelAction*> members;

  std::string ips() const {
    std::string text;
    for (const auto* member : members) {
      const auto& action = *member;
      text += (text.empty() ? "" : " ") +
              (action.kind == Kind::UnbanAll ? action.action.ip : k_subjects[action.subject].handed);
    }
    return text;
  }
};

std::vector<ModelCall> calls_of(const std::vector<ModelAction>& actions, std::size_t batch) {
  std::vector<ModelCall> calls;
  bool open = false;
  for (const auto& action : actions) {
    if (!action.runs()) {
      open = false;
      continue;
    }
    if (open && action.kind == calls.back().members.front()->kind && calls.back().members.size() < batch) {
      calls.back().members.push_back(&action);
    } else {
      calls.push_back({{&action}});
    }
    open = action.kind != Kind::UnbanAll;
  }
  return calls;
}

// What `commands` announce for the actions among `actions` that run.
std::vector<std::string> announcements(const config::Fail2BanCommands& commands,
                                       const std::vector<ModelAction>& actions) {
  std::vector<std::string> lines;
  for (const auto& call : calls_of(actions, commands.ban_command.batch)) {
    const auto& first = *call.members.front();
    const auto& command = first.kind == Kind::Ban     ? commands.ban_command
                          : first.kind == Kind::Unban ? commands.unban_command
                                                      : commands.unban_all_command;
    lines.push_back(announced(command, call.ips(), first.action.jail));
  }
  return lines;
}

// The confirmations a run sends for the actions it dealt with: one, or none
// when it dealt with none.
std::vector<std::vector<std::int64_t>> one_confirmation(const std::vector<ModelAction>& dealt) {
  if (dealt.empty()) {
    return {};
  }
  std::vector<std::int64_t> ids;
  for (const auto& action : dealt) {
    ids.push_back(action.action.id);
  }
  return {ids};
}

// The default commands with a `batch` of the parameter on the ban and the
// unban command; 1 is without one.
class Fail2BanModel : public Fail2BanEndToEnd, public testing::WithParamInterface<std::size_t> {
protected:
  void SetUp() override {
    Fail2BanEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    m_commands.ban_command.batch = GetParam();
    m_commands.unban_command.batch = GetParam();
    m_config = write_config("config.toml", m_commands);
    auto broken = fail2ban().driving(config::Fail2BanCommands::defaults(), m_dir.path() + "/no-such.sock");
    broken.ban_command.batch = GetParam();
    broken.unban_command.batch = GetParam();
    m_broken_config = write_config("broken.toml", broken);
  }

  // The commands, but a ban or an unban of `ip` fails, in any call, before
  // fail2ban-client runs.
  std::string config_failing_for(const std::string& ip) const {
    auto commands = m_commands;
    for (auto* command : {&commands.ban_command, &commands.unban_command}) {
      command->args.insert(
          command->args.begin(),
          {"-c", "for a; do [ \"$a\" != '" + ip + "' ] || exit 1; done; exec \"$0\" \"$@\"", command->program});
      command->program = "/bin/sh";
    }
    return write_config("failing.toml", commands);
  }

  // The jail once fail2ban-server has finished what a killed client handed
  // it: the server goes on with a call whose client is gone.
  std::optional<std::vector<std::string>> settled_jail() const {
    auto banned = fail2ban().banned(k_jail);
    for (int tries = 0; tries < 50; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto again = fail2ban().banned(k_jail);
      if (again == banned) {
        break;
      }
      banned = std::move(again);
    }
    return banned;
  }
};

INSTANTIATE_TEST_SUITE_P(Batch, Fail2BanModel, testing::Values(1, 3),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 1 ? std::string("OneCallPerAction")
                                                  : "Batch" + std::to_string(info.param);
                         });

// Seeded random sequences of bans, unbans and unban-alls over every written
// form of hosts and networks, with hostile values and unknown names, spread
// over many runs: some whose commands fail (fail2ban-client finds no server),
// some where the command fails for one address, some killed while a command
// runs; with one call per action and with consecutive ones sharing calls.
// After every run the jail holds what the model says and the confirmed ids
// are exactly the ones dealt with. CORVANE_MODEL_SEED and
// CORVANE_MODEL_ROUNDS set the sequence and its length.
TEST_P(Fail2BanModel, JailFollowsTheServersQueueRunAfterRun) {
  const auto seed = from_environment("CORVANE_MODEL_SEED", std::random_device{}());
  const auto rounds = from_environment("CORVANE_MODEL_ROUNDS", 40);
  SCOPED_TRACE("CORVANE_MODEL_SEED=" + std::to_string(seed) + " CORVANE_MODEL_ROUNDS=" + std::to_string(rounds));
  RecordProperty("seed", std::to_string(seed));

  ActionSource source(seed);
  JailModel jail;
  std::vector<ModelAction> made; // every action, by id order
  const auto model_of = [&](std::int64_t id) -> const ModelAction& {
    return *std::ranges::find(made, id, [](const ModelAction& m) { return m.action.id; });
  };

  for (std::uint64_t round = 0; round <= rounds; ++round) {
    // The last round only drains the queue.
    const bool last = round == rounds;
    SCOPED_TRACE("round " + std::to_string(round));
    if (!last) {
      std::vector<api::Action> batch;
      for (auto count = 1 + source.pick(6); count > 0; --count) {
        made.push_back(source.next());
        batch.push_back(made.back().action);
      }
      m_queue->add(batch);
    }

    std::vector<ModelAction> pending;
    for (const auto& action : m_queue->pending()) {
      pending.push_back(model_of(action.id));
    }
    const auto runnable = std::ranges::count_if(pending, &ModelAction::runs);
    const auto calls = calls_of(pending, GetParam());
    std::vector<const ModelAction*> addressed;
    for (const auto& action : pending) {
      if (action.kind == Kind::Ban || action.kind == Kind::Unban) {
        addressed.push_back(&action);
      }
    }
    // Each way of ending comes early in every sequence, then at random.
    auto end = RunEnd::Whole;
    if (!last && (round == 1 || source.pick(6) == 0)) {
      end = RunEnd::CommandsFail;
    } else if (!last && !addressed.empty() && (round == 2 || source.pick(6) == 0)) {
      end = RunEnd::OneFails;
    } else if (!last && runnable > 0 && (round == 3 || source.pick(6) == 0)) {
      end = RunEnd::Killed;
    }

    ChildOptions options;
    std::string config = end == RunEnd::CommandsFail ? m_broken_config : m_config;
    std::string failing_ip;
    if (end == RunEnd::OneFails) {
      // The address of a random ban or unban; the first action with it fails.
      failing_ip = k_subjects[addressed[source.pick(addressed.size())]->subject].handed;
      config = config_failing_for(failing_ip);
    }
    if (end == RunEnd::Killed) {
      // While a random one of the calls runs.
      const auto kill_at = static_cast<std::ptrdiff_t>(1 + source.pick(calls.size()));
      options.kill_on_output = [kill_at](std::string_view out) {
        return std::ranges::distance(lines_starting(std::string(out), "Running command ")) >= kill_at;
      };
    }
    const auto confirmations_before = m_queue->confirmations().size();
    const auto run = process(config, options);
    ASSERT_FALSE(run.timed_out) << report(run);
    auto confirmations = m_queue->confirmations();
    confirmations.erase(confirmations.begin(),
                        confirmations.begin() + static_cast<std::ptrdiff_t>(confirmations_before));

    switch (end) {
    case RunEnd::Whole:
      EXPECT_EQ(run.status, 0) << report(run);
      EXPECT_THAT(lines_starting(run.out, "Running command "), ElementsAreArray(announcements(m_commands, pending)));
      EXPECT_THAT(lines_starting(run.err, "Unable "), IsEmpty()) << report(run);
      EXPECT_EQ(reports(run.err), expected_reports(pending)) << report(run);
      EXPECT_EQ(confirmations, one_confirmation(pending)) << report(run);
      for (const auto& action : pending) {
        apply(jail, action);
      }
      EXPECT_EQ(fail2ban().banned(k_jail), listed(jail)) << report(run);
      break;
    case RunEnd::CommandsFail:
    case RunEnd::OneFails: {
      // The first command fails and ends the run, or the first ban or unban
      // of the failing address, alone or in a shared call: exactly what
      // stands before it is dealt with, as with one call per action, and the
      // rest stays pending.
      const auto fails = std::ranges::find_if(pending, [&](const ModelAction& action) {
        return end == RunEnd::CommandsFail ? action.runs()
                                           : (action.kind == Kind::Ban || action.kind == Kind::Unban) &&
                                                 k_subjects[action.subject].handed == failing_ip;
      });
      const std::vector<ModelAction> dealt(pending.begin(), fails);
      const bool failed = fails != pending.end();
      SCOPED_TRACE("failing for " + failing_ip);
      EXPECT_EQ(run.status, failed ? 1 : 0) << report(run);
      EXPECT_THAT(lines_starting(run.err, "Unable "),
                  ElementsAreArray(failed ? std::vector<std::string>{k_command_failed} : std::vector<std::string>{}));
      EXPECT_EQ(reports(run.err), expected_reports(dealt)) << report(run);
      EXPECT_EQ(confirmations, one_confirmation(dealt)) << report(run);
      for (const auto& action : dealt) {
        apply(jail, action);
      }
      EXPECT_EQ(fail2ban().banned(k_jail), listed(jail)) << report(run);
      break;
    }
    case RunEnd::Killed: {
      // Killed while an announced call ran: every action before it has
      // landed and some or all of its own may have, nothing is confirmed,
      // and the next run applies them all again.
      ASSERT_EQ(run.signal, SIGKILL) << report(run);
      EXPECT_THAT(confirmations, IsEmpty());
      const auto seen = lines_starting(run.out, "Running command ").size();
      const auto banned = settled_jail();
      std::optional<JailModel> matched;
      JailModel landed = jail;
      std::size_t started = 0; // calls up to the action
      for (const auto& action : pending) {
        const bool inside =
            started > 0 && std::ranges::find(calls[started - 1].members, &action) != calls[started - 1].members.end();
        // The call that comes next from here: the one that runs this action.
        if ((inside ? started : started + 1) >= seen && banned == listed(landed)) {
          matched = landed;
        }
        started += action.runs() && !inside ? 1 : 0;
        apply(landed, action);
      }
      if (banned == listed(landed)) {
        matched = landed;
      }
      ASSERT_TRUE(matched) << "the jail holds no state that the actions up to the killed one lead to: "
                           << testing::PrintToString(banned) << "\n"
                           << report(run);
      jail = *matched;
      break;
    }
    }
    if (testing::Test::HasFailure()) {
      return;
    }
  }
  EXPECT_THAT(m_queue->pending(), IsEmpty());
}

// fail2ban's rule for an unban that the model follows, case by case against
// the real server, so that the suite notices when a fail2ban version
// changes it: the bans are applied, then the unban as the server writes it.
TEST_F(Fail2BanEndToEnd, UnbanOfANetworkLiftsWhatTheModelSays) {
  struct Row {
    std::vector<std::string> banned;
    std::string unban;
    std::vector<std::string> left;
  };
  const Row rows[] = {
      // A ban of exactly that network: it alone goes, whatever lies inside.
      {{"10.0.0.0/8", "10.1.2.3"}, "10.0.0.0/8", {"10.1.2.3"}},
      {{"2001:db8::/32", "2001:db8::7"}, "2001:db8::/32", {"2001:db8::7"}},
      {{"10.0.0.0/8", "10.0.0.0/16"}, "10.0.0.0/16", {"10.0.0.0/8"}},
      // No such ban: every ban whose address lies inside goes, whatever its
      // own prefix, a wider network of the same address too.
      {{"10.0.0.0/8"}, "10.0.3.4/16", {}},
      {{"10.0.0.0/8", "10.0.0.9", "10.0.1.9"}, "10.0.0.0/24", {"10.0.1.9"}},
      {{"2001:db8::/32"}, "2001:db8::/64", {}},
      {{"2001:db8::/64", "2001:db8:1::/64", "2001:db9::/64"}, "2001:DB8::1/32", {"2001:db9::/64"}},
      {{"::203.0.113.19", "203.0.113.19"}, "::cb00:7100/120", {"203.0.113.19"}},
      // An IPv4-compatible network is listed dotted but read only in hex, so
      // its unban finds no ban of exactly that text and lifts what lies
      // inside, the network and the hosts in it; a host's own unban finds it.
      {{"::203.0.113.0/120", "::203.0.113.19", "203.0.113.19"}, "::203.0.113.0/120", {"203.0.113.19"}},
      {{"::203.0.113.0/120", "::203.0.113.19"}, "::203.0.113.19", {"::203.0.113.0/120"}},
      // A wider ban whose address lies outside stays.
      {{"10.0.0.0/8"}, "10.1.0.0/16", {"10.0.0.0/8"}},
      // An unban of a single host lifts that host alone, never a network
      // that starts at its address.
      {{"10.0.0.0/8", "10.1.2.3"}, "10.0.0.0", {"10.0.0.0/8", "10.1.2.3"}},
      {{"2001:db8::/32"}, "2001:db8::/128", {"2001:db8::/32"}},
  };
  std::int64_t id = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE("unban " + row.unban + " after " + testing::PrintToString(row.banned));
    JailModel model(row.banned.begin(), row.banned.end());
    unban_in(model, net::parse_ip_prefix(row.unban)->canonical_text());
    EXPECT_EQ(listed(model), row.left) << "the model";

    fail2ban().client({"unban", "--all"});
    std::vector<api::Action> actions;
    for (const auto& ip : row.banned) {
      actions.push_back({id++, "ban", ip, k_jail});
    }
    actions.push_back({id++, "unban", row.unban, k_jail});
    m_queue->add(actions);
    const auto run = process(m_config);
    ASSERT_EQ(run.status, 0) << report(run);
    EXPECT_EQ(fail2ban().banned(k_jail), row.left) << "fail2ban\n" << report(run);
  }
}

// A backlog of a few hundred actions goes through fail2ban-client one call
// each: all land, one confirmation names every id once, and nothing is left
// for the next run.
TEST_F(Fail2BanEndToEnd, BacklogOfHundredsIsAppliedAndConfirmedOnce) {
  constexpr int k_count = 200;
  std::vector<api::Action> backlog;
  std::vector<std::string> expected;
  for (int n = 0; n < k_count; ++n) {
    const int host = n / 2 + 1;
    if (n % 2 == 0) {
      backlog.push_back({1000 + n, "ban", "192.0.2." + std::to_string(host) + "/32", "sshd"});
      expected.push_back("192.0.2." + std::to_string(host));
    } else {
      backlog.push_back({1000 + n, "ban", "2001:DB8::" + std::to_string(host) + "/128", "sshd"});
      expected.push_back("2001:db8::" + std::to_string(host));
    }
  }
  std::ranges::sort(expected);
  m_queue->add(backlog);

  const auto run = process(m_config);

  ASSERT_FALSE(run.timed_out) << report(run);
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(lines_starting(run.out, "Running command ").size(), std::size_t{k_count});
  EXPECT_THAT(m_queue->confirmations(), testing::ElementsAre(ids_of(backlog)));
  EXPECT_EQ(fail2ban().banned(k_jail), expected);

  const auto again = process(m_config);
  EXPECT_EQ(again.status, 0) << report(again);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(m_queue->confirmations().size(), 1u);
}

// A backlog of thousands with `batch = 100`: bans and then unbans of some of
// them share calls of 100, all land, one confirmation names every id once,
// and nothing is left for the next run.
TEST_F(Fail2BanEndToEnd, BacklogOfThousandsInSharedCallsIsAppliedAndConfirmedOnce) {
  constexpr int k_bans = 1500;
  constexpr int k_unbans = 500;
  auto commands = m_commands;
  commands.ban_command.batch = 100;
  commands.unban_command.batch = 100;
  const auto config = write_config("batched.toml", commands);
  const auto host = [](int n) {
    return n % 2 == 0 ? "192.0." + std::to_string(2 + n / 512) + "." + std::to_string(n / 2 % 256)
                      : "2001:db8::" + std::to_string(n);
  };
  std::vector<api::Action> backlog;
  std::set<std::string> expected;
  for (int n = 0; n < k_bans; ++n) {
    backlog.push_back({100000 + n, "ban", host(n), "sshd"});
    expected.insert(host(n));
  }
  for (int n = 0; n < k_unbans; ++n) {
    backlog.push_back({100000 + k_bans + n, "unban", host(3 * n), "sshd"});
    expected.erase(host(3 * n));
  }
  m_queue->add(backlog);

  const auto run = process(config);

  ASSERT_FALSE(run.timed_out) << report(run);
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(lines_starting(run.out, "Running command ").size(), std::size_t{(k_bans + k_unbans) / 100});
  EXPECT_THAT(m_queue->confirmations(), testing::ElementsAre(ids_of(backlog)));
  EXPECT_EQ(fail2ban().banned(k_jail), std::vector<std::string>(expected.begin(), expected.end()));

  const auto again = process(config);
  EXPECT_EQ(again.status, 0) << report(again);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(m_queue->confirmations().size(), 1u);
}

} // namespace
} // namespace corvane
