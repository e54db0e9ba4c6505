"""The module is built for CPython's stable ABI."""
import os
import zipfile
from pathlib import Path

import flowsieve
import pytest


def test_module_file_is_abi3():
    assert Path(flowsieve.__file__).name == "flowsieve.abi3.so"


def test_wheel_tag():
    wheel_dir = os.environ.get("FLOWSIEVE_WHEEL_DIR")
    if not wheel_dir:
        pytest.skip("FLOWSIEVE_WHEEL_DIR is not set")
    wheels = sorted(Path(wheel_dir).glob("flowsieve-*.whl"))
    assert len(wheels) == 1, wheels
    wheel = wheels[0]
    name, version, python_tag, abi_tag, platform_tag = wheel.stem.split("-")
    assert (python_tag, abi_tag) == ("cp310", "abi3")
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        (metadata,) = [n for n in names if n.endswith(".dist-info/WHEEL")]
        tags = [line.split(": ", 1)[1] for line in z.read(metadata).decode().splitlines()
                if line.startswith("Tag: ")]
    assert tags == [f"cp310-abi3-{platform_tag}"]
    assert "flowsieve.abi3.so" in names
