#include "ops/batch.h"

#include <utility>

namespace corvane::ops {

Batcher::Batcher(enforce::CommandRunner& runner, std::size_t actions) : m_runner(runner) { m_handled.reserve(actions); }

std::expected<void, Error> Batcher::add(const config::CommandTemplate& command, std::int64_t id,
                                        const enforce::TemplateValues& values) {
  auto arguments = enforce::expand_arguments(command, values);
  if (!arguments) {
    // A template fault is the action's own, reported once what came before
    // it has run.
    CORVANE_TRY(flush());
    return std::unexpected(std::move(arguments).error());
  }
  if (!join(command, *arguments)) {
    CORVANE_TRY(flush());
    m_command = &command;
    m_slot = command.batch > 1 ? command.address_slot() : std::nullopt;
    m_first = enforce::call_of(command.program, std::move(*arguments));
  }
  m_waiting.push_back(id);
  return full() ? flush() : std::expected<void, Error>{};
}

std::expected<void, Error> Batcher::pass(std::int64_t id) {
  CORVANE_TRY(flush());
  m_handled.push_back(id);
  return {};
}

bool Batcher::join(const config::CommandTemplate& command, const std::vector<std::string>& arguments) {
  if (&command != m_command || full()) {
    return false;
  }
  if (!m_shared) {
    m_shared.emplace(*std::exchange(m_first, std::nullopt), *m_slot);
  }
  return m_shared->add(arguments);
}

bool Batcher::full() const { return m_command != nullptr && (!m_slot || m_waiting.size() >= m_command->batch); }

std::expected<void, Error> Batcher::flush() {
  auto ran = run_waiting();
  m_command = nullptr;
  m_slot.reset();
  m_waiting.clear();
  m_first.reset();
  m_shared.reset();
  return ran;
}

std::expected<void, Error> Batcher::run_waiting() {
  if (m_first) {
    CORVANE_TRY(m_runner.run(*m_first));
    m_handled.push_back(m_waiting.front());
    return {};
  }
  if (!m_shared) {
    return {};
  }
  if (m_shared->addresses() > 1 && m_runner.run(m_shared->call())) {
    m_handled.insert(m_handled.end(), m_waiting.begin(), m_waiting.end());
    return {};
  }
  // The shared call's error is not reported: the failed call may have
  // applied some of its addresses, as a killed run may, so each runs again
  // on its own, which a ban or an unban of fail2ban takes as success whether
  // or not the address is still banned. The first that fails on its own
  // stops the run and is reported, as without a `batch`.
  for (std::size_t i = 0; i < m_waiting.size(); ++i) {
    CORVANE_TRY(m_runner.run(m_shared->alone(i)));
    m_handled.push_back(m_waiting[i]);
  }
  return {};
}

} // namespace corvane::ops
