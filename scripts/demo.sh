#!/usr/bin/env bash
# Builds and installs flowsieve into the project's virtual environment (see
# scripts/install-deps.sh), splits the sample capture into one pcap file per
# session with the `flowsieve` command, and shows what came out.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
cd "$(dirname "$0")/.."
source scripts/env.sh

use_deps build
echo "building and installing flowsieve into $VENV"
"$PYTHON" -m pip install -q .

rm -rf out/demo
flowsieve split samples/demo.pcap out/demo
for file in out/demo/*; do
  printf '%6d  %s\n' "$(stat -c %s "$file")" "$file"
done
cat <<TEXT

Next: the command is $VENV/bin/flowsieve (flowsieve --help), and the module
flowsieve imports in $PYTHON; README.md has a tour of each.
TEXT
