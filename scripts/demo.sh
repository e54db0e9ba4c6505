#!/usr/bin/env bash
# Builds and installs flowsieve (into build/venv), then splits the sample capture into one pcap
# file per session and shows what came out.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
cd "$(dirname "$0")/.."

scripts/install-deps.sh
export PATH="$PWD/build/venv/bin:$PATH"
PYTHON="$PWD/build/venv/bin/python"
"$PYTHON" -m pip install -q .

rm -rf out/demo
"$PYTHON" - <<'PY'
import os
import flowsieve

flowsieve.split("samples/demo.pcap", "out/demo")
for name in sorted(os.listdir("out/demo")):
    print(f"{os.path.getsize(os.path.join('out/demo', name)):6d}  out/demo/{name}")
PY
