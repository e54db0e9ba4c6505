// Failures are values: an error kind (which becomes the Python exception
// class), the message the user sees, what caused it, where a message of its
// own stands in front of the system's, and the file it is about, where the
// message does not name it. The command shows all three; the Python module,
// as specified, the message alone.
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
  std::string subject = {};  // a path, or empty
};

// The error, about path unless it already names what it is about.
inline Error about(std::string path, Error error) {
  if (error.subject.empty() && error.kind != ErrorKind::kStopped) error.subject = std::move(path);
  return error;
}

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

// Re-labels a failure with another kind, keeping the rest of it; a
// stopped operation stays stopped.
inline std::unexpected<Error> fail_as(ErrorKind kind, Error error) {
  if (error.kind == ErrorKind::kStopped) kind = ErrorKind::kStopped;
  error.kind = kind;
  return std::unexpected(std::move(error));
}

}  // namespace flowsieve
