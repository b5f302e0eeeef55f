/*
 * Turns the command line into one operation and its outcome into the exit status of the process.
 * main readies the standard streams, then the signals, and only then calls run, which parses the
 * arguments, opens a session and dispatches the command. A session that cannot be opened gives
 * k_exit_failure, while a failed setup or an escaped exception gives k_exit_fatal.
 */
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_line.h"
#include "core/exit_status.h"
#include "core/output.h"
#include "core/signals.h"
#include "core/standard_streams.h"
#include "ops/operations.h"
#include "ops/session.h"
#include "transport/api_client.h"

namespace {

using namespace corvane;

// Joins several lambdas into one callable for std::visit. The using declaration puts their call
// operators into one overload set; without it a call would be ambiguous between the bases.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

int run(std::vector<std::string> arguments) {
  auto args = cli::parse_command_line(arguments);
  if (!args) {
    // The parser's error brings its own stream, level and exit status, so none of them is decided
    // here.
    write_text(args.error().stream, args.error().level(), args.error().text);
    return args.error().status;
  }

  auto session = ops::open_session(args->config);
  if (!session) {
    write_line(Stream::Err, Level::Failure, session.error().message);
    return k_exit_failure;
  }
  auto& client = session->client;

  // std::visit needs a match for every alternative, so a new command type that no lambda accepts
  // fails to compile.
  return std::visit(Overloaded{
                        [&](const cli::Process&) { return ops::process(*session); },
                        [&](const cli::List&) { return ops::list_pending(client); },
                        [&](const cli::Ban& ban) {
                          return ops::ban_ips({ban.ips, ban.jail, ban.time, ban.info}, client);
                        },
                        [&](const cli::Unban& unban) { return ops::unban_ips(unban.ips, client); },
                        [](const cli::Other&) { return k_exit_success; },
                    },
                    args->command);
}

} // namespace

int main(int argc, char** argv) {
  // First, before the run opens any file or socket that could take the
  // number of a closed stream.
  if (const auto filled = fill_closed_standard_streams(); !filled) {
    write_line(Stream::Err, Level::Failure,
               std::string("fatal internal error: cannot open /dev/null in place of a closed standard stream: ") +
                   filled.error().message);
    return k_exit_fatal;
  }
  // Before anything runs a command or writes to a pipe.
  if (const auto set = set_run_signals(); !set) {
    write_line(Stream::Err, Level::Failure,
               "fatal internal error: cannot set the signals of the run: " + set.error().message);
    return k_exit_fatal;
  }
  try {
    return run(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& error) {
    write_line(Stream::Err, Level::Failure, std::string("fatal internal error: ") + error.what());
  } catch (...) {
    write_line(Stream::Err, Level::Failure, "fatal internal error");
  }
  return k_exit_fatal;
}
