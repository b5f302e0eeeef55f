/*
 * Carries out the client's operations against the server and turns each outcome into an exit
 * status. Failures are printed where they occur, so callers get only the status. Processing
 * fetches the pending actions, applies them and confirms the ids that were dealt with, while
 * banning and unbanning share one loop that differs only in its texts, path, record and expected
 * status.
 */
#include "ops/operations.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/action_reader.h"
#include "api/exchange.h"
#include "core/exit_status.h"
#include "core/output.h"
#include "enforce/command_runner.h"
#include "ops/action_table.h"
#include "ops/apply.h"

namespace corvane::ops {
namespace {

// An answer outside 400 to 599 other than the one the request expects.
int unknown_status(std::uint16_t status) {
  write_line(Stream::Out, Level::Failure, "Unknown status code " + std::to_string(status));
  return k_exit_failure;
}

// What one address request of `ban` or `unban` says and expects.
struct AddressRequest {
  std::string_view before;
  std::string_view after_left;
  std::string_view failure;
  std::string_view path;
  std::uint16_t success;
};

// Stops at the first address that fails: those before it have already been accepted by the server
// and are not undone, those after it are never sent. An empty list sends nothing and succeeds.
template <class MakeRecord>
int for_each_address(const std::vector<net::IpPrefix>& ips, const AddressRequest& request, transport::ApiClient& client,
                     MakeRecord make_record) {
  for (const auto& ip : ips) {
    const std::string text = ip.to_string();
    write_line(Stream::Out, Level::Info, std::string(request.before) + text);
    // Only the status decides the outcome, so the body is left unread.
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
  // The result of the request goes straight into the decoder, so a failed request and an answer
  // that does not decode end in the same report below.
  auto actions =
      api::read_json<api::ActionList>(api::post_json(client, "/changes", api::ChangesRequest{api::k_client_version}));
  if (!actions) {
    write_line(Stream::Err, Level::Failure, "Unable to get changes from server! Error " + actions.error().message);
    return k_exit_failure;
  }

  enforce::ProcessRunner runner;
  // A failure status can come with ids: if the second of three actions fails, `handled` still
  // holds the first, which must be confirmed all the same.
  auto [status, handled] = apply_actions(config.fail2ban_commands, std::move(*actions), runner);
  // With no ids there is nothing to confirm, but the status may still be a failure, as when the
  // first action's command failed.
  if (handled.empty()) {
    return status;
  }
  const auto answer =
      api::post_json(client, "/confirm-action", api::ConfirmRequest{std::move(handled), api::k_client_version},
                     transport::Body::Unread);
  // A failed confirmation makes the run a failure even when every command succeeded.
  if (!answer) {
    write_line(Stream::Err, Level::Failure, "Unable to confirm changes! Error " + answer.error().message);
    return k_exit_failure;
  }
  if (answer->status != 201) {
    return unknown_status(answer->status);
  }
  // The status of the commands, not of the confirmation: a 201 must not hide a command that
  // failed.
  return status;
}

int process(Session& session) {
  // The lock comes before the fetch, so two runs cannot fetch the same pending actions and both
  // apply them.
  if (const auto locked = lock_configuration(session); !locked) {
    write_line(Stream::Err, Level::Failure, locked.error().message);
    return k_exit_failure;
  }
  return process_changes(session.config, session.client);
}

// Applies and confirms nothing, which is why it needs no lock.
int list_pending(transport::ApiClient& client) {
  const auto actions = api::read_json<api::ActionList>(client.get("/changes"));
  if (!actions) {
    write_line(Stream::Err, Level::Failure, "Unable to get changes from server! Error " + actions.error().message);
    return k_exit_failure;
  }
  // The answer decoded whole before anything is printed: a failure prints
  // no part of the table.
  write_action_table(*actions);
  return k_exit_success;
}

int ban_ips(const BanOrder& order, transport::ApiClient& client) {
  static constexpr AddressRequest k_ban{"Banning IP: ", "Banned IP ", "Unable to ban IP address! Error ", "/ban-ip",
                                        201};
  // Capturing `order` by reference is enough, as the loop calls the lambda only before it returns.
  return for_each_address(order.ips, k_ban, client, [&](const std::string& ip) {
    return api::BanRequest{ip, order.jail, order.expire_time, order.description, api::k_client_version};
  });
}

int unban_ips(const std::vector<net::IpPrefix>& ips, transport::ApiClient& client) {
  // Expects 200 where a ban expects 201; a 201 here would be reported as an unknown status.
  static constexpr AddressRequest k_unban{"Unbanning IP: ", "Unbanned IP ", "Unable to unban IP address! Error ",
                                          "/unban-ip", 200};
  return for_each_address(ips, k_unban, client, [](const std::string& ip) {
    return api::UnbanRequest{ip, api::k_client_version};
  });
}

} // namespace corvane::ops
