#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "enforce/command_runner.h"
#include "enforce/template.h"

namespace corvane::ops {

// A call's announcement, line end included, stays under this: journald and
// a pipe keep such a line whole.
inline constexpr std::size_t k_max_announcement_bytes = 4096;

// Consecutive actions gathered for one call of their command. An action
// joins while the command has a `batch` of more than one and room for one
// more address, its arguments other than the `{ip}` one come out as those of
// the first, and the announcement stays under k_max_announcement_bytes.
// Without a `batch` each action is a batch of its own.
class Batch {
public:
  struct Member {
    std::int64_t id;
    enforce::TemplateValues values;
  };

  // Adds the action, handing the batch to `run` first when the action
  // cannot join it, and after when no other action can: without `batch`,
  // each action runs before the next one is looked at. `run` returns whether
  // the run goes on; so does add.
  template <class Run>
  bool add(const config::CommandTemplate& command, std::int64_t id, enforce::TemplateValues&& values, Run&& run) {
    if (!join(command, id, values)) {
      if (!run_and_clear(run)) {
        return false;
      }
      join(command, id, values);
    }
    return !full() || run_and_clear(run);
  }

  // Hands what waits to `run`, as add does; true when nothing waits.
  template <class Run>
  bool flush(Run&& run) {
    return m_members.empty() || run_and_clear(run);
  }

  const config::CommandTemplate* command() const { return m_command; }
  std::span<const Member> members() const { return m_members; }

  // The arguments of the one call: the first member's, with each member's
  // address in place of `{ip}`, in order. Only for more than one member.
  std::vector<std::string> arguments() const;

private:
  // Takes the action, moving `values`, when it joins; always when the batch
  // is empty.
  bool join(const config::CommandTemplate& command, std::int64_t id, enforce::TemplateValues& values);
  // Whether no other action can join: the command takes no more.
  bool full() const;

  template <class Run>
  bool run_and_clear(Run& run) {
    const bool goes_on = run(*this);
    clear();
    return goes_on;
  }
  void clear();

  const config::CommandTemplate* m_command = nullptr;
  std::vector<Member> m_members;
  // The first member's expanded arguments and which one is the address;
  // nothing when no other action may join.
  std::vector<std::string> m_arguments;
  std::optional<std::size_t> m_slot;
  std::size_t m_announcement_bytes = 0;
};

// Runs a batch: one member by its own call, more in one call. When that call
// fails, each member runs on its own, so the first that fails stops the run
// as without batching. Appends the ids of the members dealt with to
// `handled`; fails with the error of the member that failed.
std::expected<void, Error> run_batch(const Batch& batch, const enforce::CommandRunner& runner,
                                     std::vector<std::int64_t>& handled);

} // namespace corvane::ops
