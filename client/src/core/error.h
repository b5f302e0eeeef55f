#pragma once

#include <expected>
#include <string>
#include <utility>

namespace corvane {

// A failure below the operations: one line of text, without a line end. The
// function that fails says what went wrong; each caller that reports it puts
// its own fixed words before it.
struct Error {
  std::string message;

  bool operator==(const Error&) const = default;
};

// The system's description of an error number in the form the program prints
// everywhere: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

} // namespace corvane

// Hands on the failure of a std::expected unchanged, returning
// std::unexpected(its error) from the calling function (g++ 12's
// std::expected has no and_then). The error converts to the caller's own
// error type.
//
//   CORVANE_TRY(check(value));                        // a call, or a variable
//   CORVANE_TRY_ASSIGN(auto pid, start(program));     // declares pid = *result
//   CORVANE_TRY_ASSIGN(format.width, parse(text));    // assigns *result
//
// Both are statements of standard C++, not expressions: the GNU statement
// expressions that would let `auto x = TRY(f());` stand are an extension that
// -Wpedantic rejects. CORVANE_TRY_ASSIGN is more than one statement, so that
// what it declares stays in scope: never the unbraced body of an if.
#define CORVANE_TRY(...)                                                                              \
  do {                                                                                                \
    if (auto&& corvane_try_result = (__VA_ARGS__); !corvane_try_result) {                             \
      return std::unexpected(std::forward<decltype(corvane_try_result)>(corvane_try_result).error()); \
    }                                                                                                 \
  } while (false)

#define CORVANE_TRY_ASSIGN(target, ...) \
  CORVANE_TRY_ASSIGN_WITH(CORVANE_TRY_JOIN(corvane_try_result_, __LINE__), target, __VA_ARGS__)

#define CORVANE_TRY_ASSIGN_WITH(result, target, ...)                        \
  auto&& result = (__VA_ARGS__);                                            \
  if (!result) {                                                            \
    return std::unexpected(std::forward<decltype(result)>(result).error()); \
  }                                                                         \
  target = *std::forward<decltype(result)>(result)

#define CORVANE_TRY_JOIN(a, b) CORVANE_TRY_JOIN_NOW(a, b)
#define CORVANE_TRY_JOIN_NOW(a, b) a##b
