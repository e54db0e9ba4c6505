"""Running other programs (tshark, editcap, mergecap, compressors) from the
tests: without the sanitizer runtime that the sanitizer pass preloads into
Python, which some of them do not survive (editcap hangs at start)."""
import os

ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
