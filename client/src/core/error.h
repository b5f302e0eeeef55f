#pragma once

#include <string>

namespace corvane {

// A failure below the operations: one line of text, without a line end.
struct Error {
  std::string message;
};

// The system's description of an error number in the form the program prints
// everywhere: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

} // namespace corvane
