// Failures are values: an error kind (which becomes the Python exception
// class) and the message the user sees.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace flowsieve {

enum class ErrorKind {
  kValue,    // an option value that is not recognised
  kIO,       // a file that cannot be opened, read, mapped or created at the start
  kRuntime,  // a failure while processing
};

struct Error {
  ErrorKind kind;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

// The failure of an allocation, as the user sees it wherever it happens.
inline Error out_of_memory() { return Error{ErrorKind::kRuntime, "Out of memory"}; }

// Re-labels a failure with another kind, keeping its message.
inline std::unexpected<Error> fail_as(ErrorKind kind, Error error) {
  return std::unexpected(Error{kind, std::move(error.message)});
}

}  // namespace flowsieve
