#include "ops/operations.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/exchange.h"
#include "core/error.h"
#include "core/escape.h"
#include "core/exit_status.h"
#include "core/output.h"
#include "enforce/command_runner.h"
#include "ops/action_check.h"
#include "ops/batch.h"

namespace corvane::ops {
namespace {

// An answer outside 400 to 599 other than the one the request expects.
int unknown_status(std::uint16_t status) {
  write_line(Stream::Out, Level::Failure, "Unknown status code " + std::to_string(status));
  return k_exit_failure;
}

// The server's action names, compared byte for byte, the command each runs
// and what its `ip` must hold.
struct ActionCommand {
  std::string_view name;
  config::CommandTemplate config::Fail2BanCommands::*command;
  IpRule ip_rule;
};

constexpr ActionCommand k_action_commands[] = {
    {"ban", &config::Fail2BanCommands::ban_command, IpRule::AddressToBan},
    {"unban", &config::Fail2BanCommands::unban_command, IpRule::Address},
    {"unban-all", &config::Fail2BanCommands::unban_all_command, IpRule::AsReceived},
};

const ActionCommand* command_for(std::string_view action) {
  const auto* found = std::ranges::find(k_action_commands, action, &ActionCommand::name);
  return found == std::end(k_action_commands) ? nullptr : found;
}

// The answer to a fetch of "/changes", decoded as the list of actions.
std::expected<api::ActionList, Error> read_actions(std::expected<transport::ApiResponse, Error> answer) {
  CORVANE_TRY(std::move(answer));
  return api::read_json(std::move(*answer));
}

// What applying a list came to: the run status and the ids to confirm.
struct Applied {
  int status = k_exit_success;
  std::vector<std::int64_t> handled;
};

// Applies the actions in order and drops the list, which holds the whole
// answer, before anything else is built. Actions that run wait in a batch
// until the next one cannot join it; one that is refused or of an unknown
// name runs what waits first, so the lines come in the order of the actions.
// After a failure nothing waits, so the last flush runs nothing.
Applied apply_actions(const config::Config& config, api::ActionList actions) {
  Applied applied;
  applied.handled.reserve(actions.size());
  const enforce::CommandRunner runner;
  const auto run = [&](const Batch& batch) {
    const auto ran = run_batch(batch, runner, applied.handled);
    if (!ran) {
      applied.status = k_exit_failure;
      write_line(Stream::Err, Level::Failure, "Unable to run previous command. Error: " + ran.error().message);
    }
    return ran.has_value();
  };
  Batch batch;
  actions.for_each([&](const api::ActionView& action) {
    // Reported and confirmed all the same, unknown or refused: no later run
    // could do better, and the actions behind it must not wait for ever.
    const auto report = [&](const std::string& line) {
      if (!batch.flush(run)) {
        return false;
      }
      write_line(Stream::Err, Level::Warning, line);
      applied.handled.push_back(action.id);
      return true;
    };
    const auto refuse = [&](const Error& reason) {
      return report("Refused action " + std::to_string(action.id) + ": " + reason.message);
    };
    if (const auto name = check_action_name(action.action); !name) {
      return refuse(name.error());
    }
    const auto* selected = command_for(action.action);
    if (selected == nullptr) {
      return report("Unknown action name " + shown(action.action) + " ");
    }
    auto checked = check_action(action, selected->ip_rule);
    if (!checked) {
      return refuse(checked.error());
    }
    return batch.add(config.fail2ban_commands.*selected->command, action.id,
                     {{"ip", std::move(checked->ip)}, {"jail", std::move(checked->jail)}}, run);
  });
  batch.flush(run);
  return applied;
}

// What one address request of `ban` or `unban` says and expects.
struct AddressRequest {
  std::string_view before;
  std::string_view after_left;
  std::string_view failure;
  std::string_view path;
  std::uint16_t success;
};

template <class MakeRecord>
int for_each_address(const std::vector<net::IpPrefix>& ips, const AddressRequest& request, transport::ApiClient& client,
                     MakeRecord make_record) {
  for (const auto& ip : ips) {
    const std::string text = ip.to_string();
    write_line(Stream::Out, Level::Info, std::string(request.before) + text);
    const auto answer = api::post_json(client, request.path, make_record(text), transport::Body::Unread);
    if (!answer) {
      write_line(Stream::Err, Level::Failure, std::string(request.failure) + answer.error().message);
      return k_exit_failure;
    }
    if (answer->status != request.success) {
      return unknown_status(answer->status);
    }
    write_line(Stream::Out, Level::Info, std::string(request.after_left) + text + " successfully!");
  }
  return k_exit_success;
}

} // namespace

int process_changes(const config::Config& config, transport::ApiClient& client) {
  auto actions = read_actions(api::post_json(client, "/changes", api::ChangesRequest{api::k_client_version}));
  if (!actions) {
    write_line(Stream::Err, Level::Failure, "Unable to get changes from server! Error " + actions.error().message);
    return k_exit_failure;
  }

  auto [status, handled] = apply_actions(config, std::move(*actions));
  if (handled.empty()) {
    return status;
  }
  const auto answer =
      api::post_json(client, "/confirm-action", api::ConfirmRequest{std::move(handled), api::k_client_version},
                     transport::Body::Unread);
  if (!answer) {
    write_line(Stream::Err, Level::Failure, "Unable to confirm changes! Error " + answer.error().message);
    return k_exit_failure;
  }
  if (answer->status != 201) {
    return unknown_status(answer->status);
  }
  return status;
}

int list_pending(transport::ApiClient& client) {
  const auto actions = read_actions(client.get("/changes"));
  if (!actions) {
    write_line(Stream::Err, Level::Failure, "Unable to get changes from server! Error " + actions.error().message);
    return k_exit_failure;
  }
  // The answer decoded whole before anything is printed; the table is then
  // written in pieces of about k_table_piece bytes from the actions as they
  // are read again. The values are the server's: shown escaped and cut at
  // their bound, none can start a line, drive the terminal or make a row
  // longer than three bounds. A tab stays; it only shifts the columns of its
  // row.
  constexpr std::size_t k_table_piece = std::size_t{64} << 10;
  std::string piece;
  piece.reserve(k_table_piece + 4 * k_max_shown_bytes);
  piece.append("Pending actions\nAction\tIP\t\tJail\n");
  actions->for_each([&](const api::ActionView& action) {
    append_shown(piece, action.action);
    piece.push_back('\t');
    append_shown(piece, action.ip);
    piece.push_back('\t');
    append_shown(piece, action.jail);
    piece.push_back('\n');
    if (piece.size() >= k_table_piece) {
      write_text(Stream::Out, Level::Info, piece);
      piece.clear();
    }
    return true;
  });
  write_text(Stream::Out, Level::Info, piece);
  return k_exit_success;
}

int ban_ips(const BanOrder& order, transport::ApiClient& client) {
  static constexpr AddressRequest k_ban{"Banning IP: ", "Banned IP ", "Unable to ban IP address! Error ", "/ban-ip",
                                        201};
  return for_each_address(order.ips, k_ban, client, [&](const std::string& ip) {
    return api::BanRequest{ip, order.jail, order.expire_time, order.description, api::k_client_version};
  });
}

int unban_ips(const std::vector<net::IpPrefix>& ips, transport::ApiClient& client) {
  static constexpr AddressRequest k_unban{"Unbanning IP: ", "Unbanned IP ", "Unable to unban IP address! Error ",
                                          "/unban-ip", 200};
  return for_each_address(ips, k_unban, client, [](const std::string& ip) {
    return api::UnbanRequest{ip, api::k_client_version};
  });
}

} // namespace corvane::ops
