// Failures are values: an error kind (which becomes the Python exception
// class), the message the user sees, and what caused it, where a message of
// its own stands in front of the system's (the command shows both; the
// Python module, as specified, the message alone).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace flowsieve {

enum class ErrorKind {
  kValue,    // an option value that is not recognised
  kIO,       // a file that cannot be opened, read, mapped or created at the start
  kRuntime,  // a failure while processing
  kStopped,  // the caller's stop check asked the operation to end (util/stop.h)
};

struct Error {
  ErrorKind kind;
  std::string message;
  std::string cause = {};  // an os_error_text(), or empty
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message, std::string cause = {}) {
  return std::unexpected(Error{kind, std::move(message), std::move(cause)});
}

// An operation that its caller stopped; the caller knows why.
inline Error stopped() { return Error{ErrorKind::kStopped, "Stopped"}; }

// The failure of an allocation, as the user sees it wherever it happens.
inline Error out_of_memory() { return Error{ErrorKind::kRuntime, "Out of memory"}; }

// Re-labels a failure with another kind, keeping its message and cause; a
// stopped operation stays stopped.
inline std::unexpected<Error> fail_as(ErrorKind kind, Error error) {
  if (error.kind == ErrorKind::kStopped) kind = ErrorKind::kStopped;
  return std::unexpected(Error{kind, std::move(error.message), std::move(error.cause)});
}

}  // namespace flowsieve
