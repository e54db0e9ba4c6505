#!/usr/bin/env bash
# Runs every test: the GoogleTest suite of the C++ core, then the pytest suite
# against a freshly built and installed abi3 wheel (checked by abi3audit),
# then both again under AddressSanitizer and UndefinedBehaviorSanitizer, then
# each fuzz harness for a few seconds. Fails when any of them fails.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
cd "$(dirname "$0")/.."

source scripts/env.sh
use_deps test

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
status=0

echo "== core tests (GoogleTest)"
cmake -S . -B build/core-tests "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFLOWSIEVE_BUILD_TESTS=ON -DFLOWSIEVE_BUILD_PYTHON=OFF >/dev/null
cmake --build build/core-tests
build/core-tests/core_tests --gtest_brief=1 || status=1

echo "== python tests (pytest)"
rm -rf build/dist
"$PYTHON" -m pip wheel -q --no-deps -w build/dist .
"$PYTHON" -m pip install -q --force-reinstall build/dist/flowsieve-*.whl
echo "== abi3 check of the wheel"
"$PYTHON" -m abi3audit --strict --summary build/dist/flowsieve-*.whl || status=1
FLOWSIEVE_WHEEL_DIR="$PWD/build/dist" "$PYTHON" -m pytest -q -rs tests/python || status=1

echo "== every test again under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/sanitize.sh || status=1

echo "== fuzz harnesses, briefly (regression inputs, then 5 s each)"
fuzz/run.sh 5 || status=1

exit $status
