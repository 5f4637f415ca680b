#!/usr/bin/env bash
# Runs the fuzz targets and the fault sweeps for a time budget and prints their figures.
#
#   scripts/fuzz.sh [SECONDS] [JOBS]        default 600 s, 4 jobs at once
#   scripts/fuzz.sh --smoke                 CI: a few seconds of each, short sweeps, on 2 cores
#
# Builds the fuzz preset (clang, libFuzzer, ASan, UBSan; build-fuzz/), generates the seed
# corpora (build-fuzz/corpus/TARGET/, never committed), gives each target an equal share of
# the budget across JOBS parallel fuzzers, runs the sweeps (fail-nth over the demo and every
# scenario, removal at every bus event of the full-duplex demo, the integrity matrix) and
# prints one line per target and per sweep, then the findings. A finding is an input kept
# under build-fuzz/findings/; copy it to fuzz/regress/TARGET/ once its fault is mended.
# Environment: WQN_FUZZ_REMOVAL="--first N --sample M", WQN_FUZZ_MATRIX="--seconds S ...",
# WQN_FUZZ_FAILNTH="--limit N" adjust the sweeps.
set -uo pipefail
cd "$(dirname "$0")/.."

smoke=0
if [ "${1:-}" = "--smoke" ]; then
  smoke=1
  budget=40
  jobs=2
else
  budget=${1:-600}
  jobs=${2:-4}
fi
targets=(converter program diagnostic rfc2217 session scenario registry)

./scripts/bootstrap.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzz_all >/dev/null || { echo "fuzz: build failed" >&2; exit 1; }
bin=build-fuzz/fuzz
work=build-fuzz/fuzz-run
corpus=build-fuzz/corpus
findings=build-fuzz/findings
rm -rf "$work"
mkdir -p "$work" "$corpus" "$findings"
"$bin/wqn_sweep" seeds "$corpus" scenarios/*.scn tests/front/failing.scn >"$work/seeds.log" 2>&1 ||
  { cat "$work/seeds.log"; echo "fuzz: seeds failed" >&2; exit 1; }
for t in "${targets[@]}"; do mkdir -p "$corpus/$t"; done

# Each target's share: the budget, divided so that JOBS targets run at a time.
rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
share=$(( budget / rounds ))
[ "$share" -lt 5 ] && share=5
run_target() {
  local t=$1
  "$bin/fuzz_$t" -max_total_time="$share" -timeout=60 -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$findings/$t-" "$corpus/$t" >"$work/$t.log" 2>&1
  echo $? >"$work/$t.rc"
}
running=0
for t in "${targets[@]}"; do
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

# The sweeps (their own ASan and UBSan build), one after another.
if [ "$smoke" = 1 ]; then
  failnth_args="--limit 25"
  removal_args="--first 40 --sample 8"
  matrix_args="--seconds 2 --bauds 300,115200 --framings 8N1,5N1.5,7E2"
else
  failnth_args=${WQN_FUZZ_FAILNTH:-}
  removal_args=${WQN_FUZZ_REMOVAL:---first 3000 --sample 300}
  matrix_args=${WQN_FUZZ_MATRIX:---seconds 60}
fi
# shellcheck disable=SC2086
"$bin/wqn_sweep" failnth $failnth_args scenarios/*.scn >"$work/failnth.log" 2>&1; echo $? >"$work/failnth.rc"
# shellcheck disable=SC2086
"$bin/wqn_sweep" removal $removal_args >"$work/removal.log" 2>&1; echo $? >"$work/removal.rc"
# shellcheck disable=SC2086
"$bin/wqn_sweep" matrix $matrix_args >"$work/matrix.log" 2>&1; echo $? >"$work/matrix.rc"

# Figures.
total=0
bad=0
printf '%-11s %12s %9s %8s %7s  %s\n' target runs execs/s edges corpus result
for t in "${targets[@]}"; do
  log=$work/$t.log
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  size=$(ls "$corpus/$t" | wc -l)
  rc=$(cat "$work/$t.rc")
  result=clean
  if [ "$rc" != 0 ]; then
    result="FINDING ($(grep -m1 -oE 'FINDING: .{0,60}|ERROR: [A-Za-z]+: [a-z-]+|SUMMARY: .{0,60}' "$log" | head -1))"
    bad=$((bad + 1))
  fi
  printf '%-11s %12s %9s %8s %7s  %s\n' "$t" "${runs:-0}" "${rate:-0}" "${edges:-0}" "$size" "$result"
  total=$((total + ${runs:-0}))
done
echo "executions in all: $total"
for s in failnth removal matrix; do
  if [ "$(cat "$work/$s.rc")" = 0 ]; then
    grep -E "^(failnth|removal:|matrix:)" "$work/$s.log" | grep -v "^matrix  *[0-9]"
  else
    echo "$s: FINDING: $(grep -m1 -E 'FINDING|ERROR' "$work/$s.log" | cut -c1-200)"
    bad=$((bad + 1))
  fi
done
ls "$findings" | sed 's/^/finding input: /'
echo "findings: $bad"
[ "$bad" = 0 ]
