// One action's local command: the runner (templates, announcement, spawn
// with its settings, wait) against a bare posix_spawn and wait of the same
// program. Both are dominated by the process start; the difference is the
// runner's own work. Repeated in random interleaving
// (--benchmark_enable_random_interleaving) for a fair ratio on a busy machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/unique_fd.h"
#include "enforce/command_runner.h"

extern char** environ;

namespace {

using namespace corvane;

constexpr int k_repetitions = 10;

// Sends the runner's announcement lines to /dev/null while it runs.
class QuietStdout {
public:
  QuietStdout() : m_saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)) {
    const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ::dup2(null.get(), STDOUT_FILENO);
  }
  ~QuietStdout() { ::dup2(m_saved.get(), STDOUT_FILENO); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

private:
  UniqueFd m_saved;
};

void bm_posix_spawn_true(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid) {
      state.SkipWithError("/bin/true did not run");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void bm_run_command_true(benchmark::State& state) {
  const config::CommandTemplate command{"/bin/true", {"set", "{jail}", "banip", "{ip}"}};
  const enforce::TemplateValues values{{"ip", "203.0.113.77"}, {"jail", "sshd"}};
  enforce::ProcessRunner runner;
  const QuietStdout quiet;
  for (auto _ : state) {
    auto arguments = enforce::expand_arguments(command, values);
    if (!arguments || !runner.run(enforce::call_of(command.program, std::move(*arguments)))) {
      state.SkipWithError("/bin/true did not run");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(bm_posix_spawn_true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(k_repetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(bm_run_command_true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(k_repetitions)
    ->ReportAggregatesOnly(true);

} // namespace
