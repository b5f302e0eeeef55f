#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "enforce/command_runner.h"
#include "enforce/template.h"

namespace corvane::ops {

// Runs the calls of actions in their order through a runner, gathering
// consecutive actions of one command into one call while the command has a
// `batch` of more than one and room for one more address, and their
// arguments other than the `{ip}` one are those of the first (the shared
// call's own bound, enforce::SharedCall, may end it sooner). Without a
// `batch` each action runs before the next one comes. Keeps the ids of the
// actions dealt with, in order.
//
// Each step fails with the error of the call that failed, which ends the
// run: nothing waits after it.
class Batcher {
public:
  // `runner` must outlive the batcher; `actions`, the length of the list,
  // only sizes the ids.
  Batcher(enforce::CommandRunner& runner, std::size_t actions);

  // Makes the action's call and runs it or keeps it for a shared call;
  // fails with a template fault after running what waits.
  std::expected<void, Error> add(const config::CommandTemplate& command, std::int64_t id,
                                 const enforce::TemplateValues& values);

  // Runs what waits, then counts `id` as dealt with: an action that runs
  // nothing.
  std::expected<void, Error> pass(std::int64_t id);

  // Runs what waits.
  std::expected<void, Error> flush();

  std::vector<std::int64_t> take_handled() && { return std::move(m_handled); }

private:
  bool join(const config::CommandTemplate& command, const std::vector<std::string>& arguments);
  bool full() const;
  std::expected<void, Error> run_waiting();

  enforce::CommandRunner& m_runner;
  std::vector<std::int64_t> m_handled;
  const config::CommandTemplate* m_command = nullptr;
  // The argument that takes the addresses; nothing when no other action may
  // join.
  std::optional<std::size_t> m_slot;
  // The ids of the actions that wait, and their call: the one of the first
  // until another joins it, then the shared one. A member's own call is
  // made only when a shared call fails.
  std::vector<std::int64_t> m_waiting;
  std::optional<enforce::Call> m_first;
  std::optional<enforce::SharedCall> m_shared;
};

} // namespace corvane::ops
