// Bytes that arrive in order and can be read only once: a pipe, standard
// input, or a decompressor over either. A streamed input (input/stream.h)
// reads them into chunks on a thread of its own.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"

namespace flowsieve {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads up to n bytes (n > 0) into out and returns how many; 0 only at the
  // end of the bytes. After a failure or the end it is not called again.
  virtual Result<size_t> read(uint8_t* out, size_t n) = 0;

  // The same into pieces, filled in order (the next only once the one
  // before is full). Sources whose reads cost by the call read them in one.
  virtual Result<size_t> read_vector(const iovec* pieces, int count) {
    (void)count;
    return read(static_cast<uint8_t*>(pieces[0].iov_base), pieces[0].iov_len);
  }

  // Makes a read() that waits, now or later, return at once (with a failure
  // nobody reports): the input is being closed. Any thread.
  virtual void interrupt() = 0;
};

// The bytes `first` that were read from source already, then the rest of
// source's.
std::unique_ptr<ByteSource> prefixed_source(std::string first, std::unique_ptr<ByteSource> source);

// The bytes of the open descriptor fd from where it stands, which the source
// closes when owned. Reads wait in poll() so that interrupt() ends them.
// Failures carry the operating system's text.
Result<std::unique_ptr<ByteSource>> fd_source(int fd, bool owned);

}  // namespace flowsieve
