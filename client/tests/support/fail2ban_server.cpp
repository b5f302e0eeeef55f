#include "support/fail2ban_server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "core/file.h"

namespace corvane::support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* k_server_program = "fail2ban-server";
constexpr const char* k_client_program = "fail2ban-client";

// Python starts slowly on a busy machine; these bound waits that normally
// take a second or two.
constexpr auto k_start_limit = 120s;
constexpr auto k_stop_limit = 30s;

constexpr const char* k_system_actions = "/etc/fail2ban/action.d/";
// Names the root of an unpacked fail2ban to run instead of the system's;
// scripts/fetch-fail2ban.sh leaves the reason it could not fetch one in a
// file of the root's name with this ending.
constexpr const char* k_root_variable = "CORVANE_FAIL2BAN_ROOT";
constexpr const char* k_root_note = ".unavailable";

// A Debian action that changes the firewall, and what it needs.
struct FirewallAction {
  Fail2BanAction action;
  // The tool it runs, and its Debian package.
  const char* program;
  const char* package;
  const char* name;
  // The action's files; the allports one builds on the other.
  std::array<const char*, 2> files;
};

constexpr FirewallAction k_firewall_actions[] = {
    {Fail2BanAction::Nftables, "nft", "nftables", "nftables-allports", {"nftables.conf", "nftables-allports.conf"}},
    {Fail2BanAction::Iptables,
     "iptables",
     "iptables",
     "iptables-allports",
     {"iptables.conf", "iptables-allports.conf"}},
};

const FirewallAction* firewall_action(Fail2BanAction action) {
  const auto found = std::ranges::find(k_firewall_actions, action, &FirewallAction::action);
  return found == std::ranges::end(k_firewall_actions) ? nullptr : &*found;
}

// PATH, then where root's tools live, which a test's PATH may leave out.
std::string search_path() {
  const char* path = std::getenv("PATH");
  return std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
}

std::optional<std::string> find_in_path(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
  }
  const std::string directories = search_path();
  std::string_view rest = directories;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string directory(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The fail2ban under test: its programs, and its own action files, which
// differ from release to release.
struct Fail2BanTree {
  std::string server;
  // A name looked up in PATH, as the default commands name it, or a path.
  std::string client;
  std::string actions;
};

std::expected<Fail2BanTree, std::string> fail2ban_tree() {
  const char* root = std::getenv(k_root_variable);
  if (root == nullptr || *root == '\0') {
    for (const char* program : {k_server_program, k_client_program}) {
      if (!find_in_path(program)) {
        return std::unexpected(std::string(program) + " is not installed (Debian package fail2ban)");
      }
    }
    return Fail2BanTree{*find_in_path(k_server_program), k_client_program, k_system_actions};
  }
  const std::string base(root);
  Fail2BanTree tree{base + "/bin/" + k_server_program, base + "/bin/" + k_client_program,
                    base + "/etc/fail2ban/action.d/"};
  if (::access(tree.server.c_str(), X_OK) != 0) {
    auto note = read_file(base + k_root_note).value_or("");
    while (note.ends_with('\n')) {
      note.pop_back();
    }
    return std::unexpected("no fail2ban is unpacked in " + base + (note.empty() ? "" : " (" + note + ")") +
                           "; bash scripts/fetch-fail2ban.sh fetches it");
  }
  return tree;
}

// fail2ban-client prints a list as Python shows it: ['192.0.2.1', '2001:db8::1'].
std::vector<std::string> quoted_items(const std::string& text) {
  std::vector<std::string> items;
  for (auto open = text.find('\''); open != std::string::npos; open = text.find('\'', open)) {
    const auto close = text.find('\'', open + 1);
    if (close == std::string::npos) {
      break;
    }
    items.push_back(text.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  std::ranges::sort(items);
  return items;
}

} // namespace

std::optional<std::string> Fail2BanServer::unavailable(Fail2BanAction action) {
  const auto tree = fail2ban_tree();
  if (!tree) {
    return tree.error();
  }
  if (const auto* firewall = firewall_action(action)) {
    if (!find_in_path(firewall->program)) {
      return std::string(firewall->program) + " is not installed (Debian package " + firewall->package + ")";
    }
    for (const char* file : firewall->files) {
      if (::access((tree->actions + file).c_str(), R_OK) != 0) {
        return tree->actions + file + " cannot be read";
      }
    }
  }
  return std::nullopt;
}

Fail2BanServer::Fail2BanServer(const ScratchDir& dir, std::string jail, Fail2BanAction action)
    : m_config_dir(dir.path() + "/fail2ban"),
      m_socket(dir.path() + "/fail2ban.sock"),
      m_log_path(dir.path() + "/fail2ban.log"),
      m_output_path(dir.path() + "/fail2ban-server.out") {
  if (const auto missing = unavailable(action)) {
    throw std::runtime_error(*missing);
  }
  const auto tree = fail2ban_tree().value();
  m_client_program = tree.client;
  // The clients of this server read this file too and log below the scratch
  // directory; only their errors still reach standard error.
  dir.write("fail2ban/fail2ban.conf",
            "[Definition]\n"
            "loglevel = INFO\n"
            "logtarget = " +
                m_log_path +
                "\n"
                "syslogsocket = auto\n"
                "socket = " +
                m_socket +
                "\n"
                "pidfile = " +
                dir.path() +
                "/fail2ban.pid\n"
                "allowipv6 = auto\n"
                "dbfile = :memory:\n"
                "dbpurgeage = 1d\n");
  std::string jail_action = "nothing";
  if (const auto* firewall = firewall_action(action)) {
    for (const char* file : firewall->files) {
      dir.write(std::string("fail2ban/action.d/") + file, read_file(tree.actions + file).value());
    }
    jail_action = std::string(firewall->name) + "[name=" + jail + "]";
  } else {
    // Empty commands: fail2ban keeps the ban and starts no shell for it,
    // which would cost more than the ban itself.
    dir.write("fail2ban/action.d/nothing.conf",
              "[Definition]\n"
              "actionstart =\n"
              "actionstop =\n"
              "actioncheck =\n"
              "actionban =\n"
              "actionunban =\n");
  }
  // Nothing is ever written to the watched file, so only commands ban.
  const std::string watched = dir.write("watched.log", "");
  dir.write("fail2ban/jail.conf", "[" + jail +
                                      "]\n"
                                      "enabled = true\n"
                                      "backend = polling\n"
                                      "logpath = " +
                                      watched +
                                      "\n"
                                      "filter =\n"
                                      "action = " +
                                      jail_action +
                                      "\n"
                                      "bantime = 1h\n");

  // The actions' shells find their tools (iptables, ip6tables, nft) in the
  // server's PATH, with root's directories. -f: stay in the foreground as
  // our child; -x: take over a stale socket.
  m_process.emplace(std::vector<std::string>{"/usr/bin/env", "PATH=" + search_path(), tree.server, "-f", "-x", "-c",
                                             m_config_dir, "-s", m_socket, "-p", dir.path() + "/fail2ban.pid"},
                    m_output_path);

  // The jail answering is what the tests need, not only the socket.
  const auto deadline = Clock::now() + k_start_limit;
  while (!banned(jail)) {
    if (m_process->wait_for_end(0ms)) {
      throw std::runtime_error("fail2ban-server ended at start; its log:\n" + log());
    }
    if (Clock::now() >= deadline) {
      stop();
      throw std::runtime_error("fail2ban-server did not bring up its jail; its log:\n" + log());
    }
    std::this_thread::sleep_for(100ms);
  }
}

Fail2BanServer::~Fail2BanServer() { stop(); }

void Fail2BanServer::stop() {
  if (!m_process || m_process->wait_for_end(0ms)) {
    return;
  }
  client({"stop"});
  if (!m_process->wait_for_end(k_stop_limit)) {
    m_process->stop(SIGTERM, k_stop_limit);
  }
  m_process.reset();
}

std::vector<std::string> Fail2BanServer::client_options(const std::string& socket) const {
  return {"-s", socket, "-c", m_config_dir};
}

config::Fail2BanCommands Fail2BanServer::driving(config::Fail2BanCommands commands) const {
  return driving(std::move(commands), m_socket);
}

config::Fail2BanCommands Fail2BanServer::driving(config::Fail2BanCommands commands, const std::string& socket) const {
  const auto options = client_options(socket);
  for (auto* command : {&commands.ban_command, &commands.unban_command, &commands.unban_all_command}) {
    if (command->program == k_client_program) {
      command->program = m_client_program;
    }
    command->args.insert(command->args.begin(), options.begin(), options.end());
  }
  return commands;
}

ChildResult Fail2BanServer::client(const std::vector<std::string>& command) const {
  const auto program = find_in_path(m_client_program);
  if (!program) {
    throw std::runtime_error(m_client_program + " cannot be run");
  }
  auto arguments = client_options(m_socket);
  arguments.insert(arguments.end(), command.begin(), command.end());
  return run_child(*program, arguments);
}

std::optional<std::vector<std::string>> Fail2BanServer::banned(const std::string& jail) const {
  const auto answer = client({"get", jail, "banned"});
  if (answer.status != 0) {
    return std::nullopt;
  }
  return quoted_items(answer.out);
}

std::string Fail2BanServer::log() const {
  return read_file(m_log_path).value_or("") + read_file(m_output_path).value_or("");
}

} // namespace corvane::support
