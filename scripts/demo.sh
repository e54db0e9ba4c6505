#!/usr/bin/env bash
# Builds and installs flowsieve, then splits the sample capture into one pcap
# file per session and shows what came out.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

scripts/install-deps.sh
"$PYTHON" -m pip install -q .

rm -rf out/demo
"$PYTHON" - <<'PY'
import os
import flowsieve

flowsieve.split("samples/demo.pcap", "out/demo")
for name in sorted(os.listdir("out/demo")):
    print(f"{os.path.getsize(os.path.join('out/demo', name)):6d}  out/demo/{name}")
PY
