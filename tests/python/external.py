"""Running other programs (tshark, editcap, mergecap, compressors) from the
tests: without the sanitizer runtime that the sanitizer pass preloads into
Python, which some of them do not survive (editcap hangs at start)."""
import os
import shutil

import pytest

ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def need_tool(name):
    """name, or a skip of the test when it is not installed."""
    if not shutil.which(name):
        pytest.skip(f"{name} is not installed")
    return name
