#include "ops/batch.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "core/escape.h"

namespace corvane::ops {
namespace {

std::string_view ip_of(const enforce::TemplateValues& values) {
  const auto found = values.find("ip");
  return found == values.end() ? std::string_view{} : std::string_view(found->second);
}

} // namespace

bool Batch::join(const config::CommandTemplate& command, std::int64_t id, enforce::TemplateValues& values) {
  if (m_members.empty()) {
    m_command = &command;
    const auto slot = std::ranges::find(command.args, std::string_view("{ip}"));
    if (command.batch > 1 && slot != command.args.end()) {
      // A template fault leaves the action alone: its own call reports it.
      if (auto arguments = enforce::expand_arguments(command, values)) {
        m_slot = static_cast<std::size_t>(std::distance(command.args.begin(), slot));
        m_arguments = std::move(*arguments);
        m_announcement_bytes = enforce::announcement(command.program, m_arguments).size() + 1;
      }
    }
    m_members.push_back({id, std::move(values)});
    return true;
  }
  if (&command != m_command || full()) {
    return false;
  }
  const auto arguments = enforce::expand_arguments(command, values);
  if (!arguments || arguments->size() != m_arguments.size()) {
    return false;
  }
  for (std::size_t i = 0; i < m_arguments.size(); ++i) {
    if (i != *m_slot && (*arguments)[i] != m_arguments[i]) {
      return false;
    }
  }
  const std::size_t bytes = m_announcement_bytes + 1 + shown((*arguments)[*m_slot]).size();
  if (bytes >= k_max_announcement_bytes) {
    return false;
  }
  m_announcement_bytes = bytes;
  m_members.push_back({id, std::move(values)});
  return true;
}

bool Batch::full() const { return m_command != nullptr && (!m_slot || m_members.size() >= m_command->batch); }

void Batch::clear() {
  m_command = nullptr;
  m_members.clear();
  m_arguments.clear();
  m_slot.reset();
  m_announcement_bytes = 0;
}

std::vector<std::string> Batch::arguments() const {
  std::vector<std::string> arguments;
  arguments.reserve(m_arguments.size() + m_members.size());
  for (std::size_t i = 0; i < m_arguments.size(); ++i) {
    if (i != m_slot) {
      arguments.push_back(m_arguments[i]);
      continue;
    }
    for (const auto& member : m_members) {
      arguments.emplace_back(ip_of(member.values));
    }
  }
  return arguments;
}

std::expected<void, Error> run_batch(const Batch& batch, const enforce::CommandRunner& runner,
                                     std::vector<std::int64_t>& handled) {
  const auto members = batch.members();
  if (members.size() > 1 && runner.run_arguments(batch.command()->program, batch.arguments())) {
    for (const auto& member : members) {
      handled.push_back(member.id);
    }
    return {};
  }
  // The failed call may have applied some of its addresses, as a killed run
  // may: each runs again, which a ban or an unban of fail2ban takes as
  // success whether or not the address is still banned.
  for (const auto& member : members) {
    CORVANE_TRY(runner.run_command(*batch.command(), member.values));
    handled.push_back(member.id);
  }
  return {};
}

} // namespace corvane::ops
