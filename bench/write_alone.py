"""Writes a file of n bytes from memory the way create_archive writes its
archive, with nothing else to do: a floor for create_archive's time on an
archive of that size on this machine. The scaling check runs it with each
archive's size, beside create_archive.

Like the builder, it asks for the early writeback of each finished 64 MiB
region on a thread of its own when the file will pass the kernel's dirty
throttle level, and writes in 256 KiB pieces, the size of the builder's
write buffer.

    python3 bench/write_alone.py OUT BYTES
"""
import ctypes
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import dirty_throttle_bytes  # noqa: E402

REGION = 64 << 20
PIECE = 256 << 10  # kBuilderBufferBytes
SYNC_FILE_RANGE_WRITE = 2


class _Writeback:
    """Requests writeback of [started, requested) on its own thread."""

    def __init__(self, fd):
        libc = ctypes.CDLL(None, use_errno=True)
        self.sync_file_range = libc.sync_file_range
        self.sync_file_range.argtypes = (ctypes.c_int, ctypes.c_int64, ctypes.c_int64,
                                         ctypes.c_uint)
        self.fd, self.requested, self.started, self.stopping = fd, 0, 0, False
        self.wake = threading.Condition()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def request(self, end):
        with self.wake:
            self.requested = max(self.requested, end)
            self.wake.notify()

    def stop(self):
        with self.wake:
            self.stopping = True
            self.wake.notify()
        self.thread.join()

    def run(self):
        with self.wake:
            while True:
                self.wake.wait_for(lambda: self.stopping or self.requested > self.started)
                if self.stopping:
                    return
                start, end = self.started, self.requested
                self.started = end
                self.wake.release()
                try:  # ctypes lets go of the interpreter lock meanwhile
                    self.sync_file_range(self.fd, start, end - start, SYNC_FILE_RANGE_WRITE)
                finally:
                    self.wake.acquire()


def write(path, nbytes):
    """Writes nbytes to a new file at path."""
    piece = memoryview(bytes(range(256)) * (PIECE // 256))
    throttle = dirty_throttle_bytes()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    writeback = _Writeback(fd) if throttle is not None and nbytes > throttle else None
    try:
        done = 0
        while done < nbytes:
            before = done
            done += os.write(fd, piece[:min(PIECE, nbytes - done)])
            if writeback and before // REGION != done // REGION and done >= 2 * REGION:
                writeback.request((done // REGION - 1) * REGION)
    finally:
        if writeback:
            writeback.stop()
        os.close(fd)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.rstrip().rsplit("\n", 1)[-1].strip())
    t0 = time.perf_counter()
    write(sys.argv[1], int(sys.argv[2]))
    print(f"{time.perf_counter() - t0:.3f} s")


if __name__ == "__main__":
    main()
