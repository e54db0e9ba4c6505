#!/usr/bin/env bash
# Runs the test suites under sanitizers:
#   scripts/sanitize.sh            AddressSanitizer + UndefinedBehaviorSanitizer: the core
#                                  tests, then the whole Python suite against a module
#                                  built with them (in a virtual environment of its own)
#   scripts/sanitize.sh thread     ThreadSanitizer: the core tests, which run the
#                                  threaded split and its channel
# Fails when any test fails or any sanitizer reports.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
cd "$(dirname "$0")/.."
mode=${1:-address}

source scripts/env.sh
use_deps test
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

core_tests() {  # build dir, sanitizers
  cmake -S . -B "$1" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLOWSIEVE_BUILD_TESTS=ON \
    -DFLOWSIEVE_BUILD_PYTHON=OFF -DFLOWSIEVE_SANITIZE="$2" >/dev/null
  cmake --build "$1"
  "$1/core_tests" --gtest_brief=1 "${@:3}"
}

if [ "$mode" = thread ]; then
  echo "== core tests under ThreadSanitizer"
  # Death tests fork a threaded process, which ThreadSanitizer does not support.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" core_tests build/tsan thread \
    --gtest_filter=-*DeathTest*
  exit 0
fi

echo "== core tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" core_tests build/asan address,undefined

echo "== python tests against a module built with AddressSanitizer and UndefinedBehaviorSanitizer"
venv=build/asan-venv
[ -x "$venv/bin/python" ] || "$PYTHON" -m venv "$venv"
"$venv/bin/python" -m pip install -q pytest mypy
rm -rf build/asan-dist
# The long option: Debian 12's pip (23.0) has no -C.
"$venv/bin/python" -m pip wheel -q --no-deps -w build/asan-dist . \
  --config-settings=build-dir=build/asan-wheel \
  --config-settings=cmake.define.FLOWSIEVE_SANITIZE="address,undefined" \
  --config-settings=cmake.build-type=RelWithDebInfo
"$venv/bin/python" -m pip install -q --force-reinstall build/asan-dist/flowsieve-*.whl
# The interpreter itself is not instrumented: the runtime is preloaded, and
# leaks are not reported (CPython keeps much alive until exit by design).
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
ASAN_OPTIONS="detect_leaks=0" UBSAN_OPTIONS="print_stacktrace=1" \
  "$venv/bin/python" -m pytest -q -rs -p no:faulthandler tests/python
