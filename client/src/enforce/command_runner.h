#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "enforce/template.h"

namespace corvane::enforce {

// A shared call's announcement, line end included, stays under this:
// journald and a pipe keep such a line whole.
inline constexpr std::size_t k_max_announcement_bytes = 4096;

// One call of a local command, built once: the program as configured, the
// arguments with every template expanded, and the line that announces it.
struct Call {
  std::string program;
  std::vector<std::string> arguments;
  // Without its line end.
  std::string announcement;

  bool operator==(const Call&) const = default;
};

// The arguments of `command` with `values` filled in, every template
// expanded before a call is made, so a template fault in any of them leaves
// no trace; fails with the text a runner's caller reports for it.
std::expected<std::vector<std::string>, Error> expand_arguments(const config::CommandTemplate& command,
                                                                const TemplateValues& values);

// The call of `program` with `arguments`, announced.
Call call_of(std::string program, std::vector<std::string> arguments);

// The line that announces a call, without its line end: "Running command",
// the program and each argument, shown as text from outside.
std::string announcement(std::string_view program, std::span<const std::string> arguments);

// One call for the addresses of several calls of one command, each in place
// of the argument `slot`, which holds the address in every one of them.
class SharedCall {
public:
  SharedCall(Call first, std::size_t slot);

  // Takes the address among `arguments`, those of another call of the
  // command, when the others are those of the first and the announcement
  // stays under k_max_announcement_bytes.
  bool add(const std::vector<std::string>& arguments);

  const Call& call() const { return m_call; }
  std::size_t addresses() const { return m_addresses; }
  // The call of the address at `index` alone.
  Call alone(std::size_t index) const;

private:
  Call m_call;
  std::size_t m_slot;
  std::size_t m_addresses = 1;
  // Where the next address goes in the announcement.
  std::size_t m_announced_end;
};

// Runs calls; ProcessRunner starts them, a test puts a fake in its place.
class CommandRunner {
public:
  virtual ~CommandRunner() = default;

  // Announces the call on standard output, runs it and judges how it ended.
  // The error's message is what the caller prints after its own words.
  virtual std::expected<void, Error> run(const Call& call) = 0;

protected:
  CommandRunner() = default;
  CommandRunner(const CommandRunner&) = default;
  CommandRunner& operator=(const CommandRunner&) = default;
};

// Starts the program of each call as a process and waits for it.
class ProcessRunner final : public CommandRunner {
public:
  std::expected<void, Error> run(const Call& call) override;
};

} // namespace corvane::enforce
