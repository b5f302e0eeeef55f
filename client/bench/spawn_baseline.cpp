// corvane-spawn-baseline COUNT [PROGRAM]: starts PROGRAM (/bin/true by
// default) COUNT times with posix_spawn, each awaited before the next. The
// least that a run applying COUNT actions, one process each, can cost; the
// client's `process` is measured against it.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: corvane-spawn-baseline COUNT [PROGRAM]\n");
    return 2;
  }
  const std::string_view count_text = argv[1];
  long count = 0;
  const auto [end, error] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (error != std::errc{} || end != count_text.data() + count_text.size() || count < 0) {
    std::fprintf(stderr, "corvane-spawn-baseline: invalid count '%s'\n", argv[1]);
    return 2;
  }
  char* program = argc == 3 ? argv[2] : const_cast<char*>("/bin/true");
  char* child_argv[] = {program, nullptr};
  for (long i = 0; i < count; ++i) {
    pid_t pid = 0;
    if (const int rc = posix_spawn(&pid, program, nullptr, nullptr, child_argv, environ); rc != 0) {
      std::fprintf(stderr, "corvane-spawn-baseline: cannot start %s: %s\n", program, std::strerror(rc));
      return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        std::perror("corvane-spawn-baseline: waitpid");
        return 1;
      }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "corvane-spawn-baseline: %s failed\n", program);
      return 1;
    }
  }
  return 0;
}
