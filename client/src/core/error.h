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
//   CORVANE_TRY(check(value));                         // a call, or a variable
//   CORVANE_TRY_ASSIGN(format.width, parse(text));      // on success, assigns *result
//
// Both are statements of standard C++, not expressions: the GNU statement
// expressions that would let `auto x = TRY(f());` stand are an extension that
// -Wpedantic rejects.
#define CORVANE_TRY(...)                                                                              \
  do {                                                                                                \
    if (auto&& corvane_try_result = (__VA_ARGS__); !corvane_try_result) {                             \
      return std::unexpected(std::forward<decltype(corvane_try_result)>(corvane_try_result).error()); \
    }                                                                                                 \
  } while (false)

#define CORVANE_TRY_ASSIGN(target, ...)                                                               \
  do {                                                                                                \
    auto&& corvane_try_result = (__VA_ARGS__);                                                        \
    if (!corvane_try_result) {                                                                        \
      return std::unexpected(std::forward<decltype(corvane_try_result)>(corvane_try_result).error()); \
    }                                                                                                 \
    target = *std::forward<decltype(corvane_try_result)>(corvane_try_result);                         \
  } while (false)
