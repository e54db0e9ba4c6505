#!/usr/bin/env bash
# Builds the libFuzzer harnesses and runs each for a given time.
#
#   fuzz/run.sh [SECONDS] [HARNESS...]     default: 60 seconds, all of
#                                          capture, archive, ip_address
#
# Each harness first replays its inputs under fuzz/regressions/<harness>/,
# then fuzzes for SECONDS, starting from fresh seeds (fuzz/make_seeds.py) and
# the corpus kept from earlier runs. Corpora, crash artifacts and logs go to
# fuzz/work/ (not in git). Prints the executions and findings of every
# harness; exits 1 when a regression input fails or a new finding appears.
#
# Environment: FUZZ_CXX (clang++ to build with), FUZZ_WORK (instead of
# fuzz/work), FUZZ_KEEP_GOING=1 (go on after a crash, timeout or
# out-of-memory: libFuzzer's fork mode), FUZZ_JOBS (harnesses run at once).
set -uo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

seconds=${1:-60}
shift || true
harnesses=("$@")
((${#harnesses[@]})) || harnesses=(capture archive ip_address)
work=${FUZZ_WORK:-$PWD/fuzz/work}
build=build/fuzz

if [ -z "${FUZZ_CXX:-}" ]; then
  for c in clang++-19 clang++; do
    command -v "$c" >/dev/null && { FUZZ_CXX=$c; break; }
  done
fi
if [ -z "${FUZZ_CXX:-}" ]; then
  echo "fuzz/run.sh: no clang++ found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
echo "== building the fuzz harnesses ($FUZZ_CXX)"
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$FUZZ_CXX" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLOWSIEVE_BUILD_FUZZERS=ON -DFLOWSIEVE_BUILD_PYTHON=OFF \
  >/dev/null || exit 2
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" --target "${targets[@]}" || exit 2

echo "== seeds"
rm -rf "$work/seeds"
"$PYTHON" fuzz/make_seeds.py "$work/seeds" || exit 2

declare -A max_len=([capture]=32768 [archive]=65536 [ip_address]=128)

# Runs one harness; leaves "executions findings regression_failures" in
# $work/logs/<harness>.result.
run_one() {
  local h=$1 bin="$build/fuzz/fuzz_$h"
  local corpus="$work/corpus/$h" artifacts="$work/artifacts/$h" log="$work/logs/$h.log"
  mkdir -p "$corpus" "$artifacts" "$work/logs" "$work/seeds/$h"
  : >"$log"
  : >"$log.replay"
  touch "$log.start"

  local regression_failures=0
  local regressions=(fuzz/regressions/"$h"/*)
  if [ -e "${regressions[0]}" ]; then
    for input in "${regressions[@]}"; do
      if ! "$bin" -timeout=25 -rss_limit_mb=2048 "$input" >>"$log.replay" 2>&1; then
        echo "   $h: regression input fails: $input (see $log.replay)"
        regression_failures=$((regression_failures + 1))
      fi
    done
  fi

  local options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048
                 -max_len="${max_len[$h]}" -print_final_stats=1
                 -artifact_prefix="$artifacts/" -dict="fuzz/dict/$h.dict")
  if [ "${FUZZ_KEEP_GOING:-0}" = 1 ]; then
    options+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  "$bin" "${options[@]}" "$corpus" "$work/seeds/$h" >>"$log" 2>&1
  local status=$?

  # Executions: the final statistics, or in fork mode the last progress line.
  local executions
  executions=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{s += $2} END {print s + 0}')
  if [ "$executions" = 0 ]; then
    executions=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  fi
  local findings
  findings=$(find "$artifacts" -type f -newer "$log.start" \( -name 'crash-*' -o -name 'leak-*' \
               -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  # A sanitizer report or failed check without an artifact still counts.
  if [ "$status" != 0 ] && [ "$findings" -le 0 ]; then findings=1; fi
  echo "${executions:-0} $findings $regression_failures" >"$work/logs/$h.result"
}

echo "== fuzzing ${harnesses[*]} for ${seconds}s each (logs in $work/logs)"
jobs_at_once=${FUZZ_JOBS:-1}
for h in "${harnesses[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_at_once)); do wait -n; done
  run_one "$h" &
done
wait

status=0
total=0
printf '%-12s %14s %9s %12s\n' harness executions findings regressions
for h in "${harnesses[@]}"; do
  read -r executions findings failures <"$work/logs/$h.result"
  printf '%-12s %14s %9s %12s\n' "$h" "$executions" "$findings" "$failures"
  total=$((total + executions))
  if ((findings > 0 || failures > 0)); then
    status=1
    find "$work/artifacts/$h" -type f -newer "$work/logs/$h.log.start" | sed "s|^|   $h: |"
    echo "   $h: see $work/logs/$h.log"
  fi
done
echo "total executions: $total"
exit $status
