#include "ops/batch.h"

#include <utility>

namespace corvane::ops {

Batcher::Batcher(enforce::CommandRunner& runner, std::size_t actions) : m_runner(runner) { m_handled.reserve(actions); }

std::expected<void, Error> Batcher::add(const config::CommandTemplate& command, std::int64_t id,
                                        const enforce::TemplateValues& values) {
  auto call = enforce::make_call(command, values);
  if (!call) {
    // A template fault is the action's own, reported once what came before
    // it has run.
    CORVANE_TRY(flush());
    return std::unexpected(std::move(call).error());
  }
  if (!join(command, *call)) {
    CORVANE_TRY(flush());
    m_command = &command;
    m_slot = command.batch > 1 ? command.address_slot() : std::nullopt;
  }
  m_members.push_back({id, std::move(*call)});
  return full() ? flush() : std::expected<void, Error>{};
}

std::expected<void, Error> Batcher::pass(std::int64_t id) {
  CORVANE_TRY(flush());
  m_handled.push_back(id);
  return {};
}

bool Batcher::join(const config::CommandTemplate& command, const enforce::Call& call) {
  if (&command != m_command || full()) {
    return false;
  }
  if (!m_shared) {
    m_shared.emplace(m_members.front().call, *m_slot);
  }
  return m_shared->add(call);
}

bool Batcher::full() const { return m_command != nullptr && (!m_slot || m_members.size() >= m_command->batch); }

std::expected<void, Error> Batcher::flush() {
  auto ran = run_waiting();
  m_command = nullptr;
  m_slot.reset();
  m_members.clear();
  m_shared.reset();
  return ran;
}

std::expected<void, Error> Batcher::run_waiting() {
  if (m_members.size() > 1 && m_runner.run(m_shared->call())) {
    for (const auto& member : m_members) {
      m_handled.push_back(member.id);
    }
    return {};
  }
  // The shared call's error is not reported: the failed call may have
  // applied some of its addresses, as a killed run may, so each runs again
  // on its own, which a ban or an unban of fail2ban takes as success whether
  // or not the address is still banned. The first that fails on its own
  // stops the run and is reported, as without a `batch`.
  for (const auto& member : m_members) {
    CORVANE_TRY(m_runner.run(member.call));
    m_handled.push_back(member.id);
  }
  return {};
}

} // namespace corvane::ops
