#!/bin/sh
# The cost of the emulation for the 32- and 64-bit builds, in one run: the throughput table
# (bench_cost), then instructions per payload byte and per idle virtual second counted by
# callgrind, each the difference of a long and a short run, split by where the code lives,
# beside the ring floor counted the same way.
#
#   bench/cost.sh [BUILD_DIR...]      default: build build-x64 (configured and built)
#   COST_LONG / COST_SHORT            bytes each way of the long and short pair runs
#   COST_IDLE_LONG / COST_IDLE_SHORT  virtual seconds of the idle runs
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
long=${COST_LONG:-262144}
short=${COST_SHORT:-65536}
idle_long=${COST_IDLE_LONG:-20}
idle_short=${COST_IDLE_SHORT:-5}
[ $# -gt 0 ] || set -- build build-x64
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

total() { sed -n 's/^totals: *//p; s/^summary: *//p' "$1" | head -n 1; }
grind() {
    out=$1; shift
    valgrind --tool=callgrind --compress-strings=no --compress-pos=no --callgrind-out-file="$out" "$@" >/dev/null 2>&1
}

for b in "$@"; do
    bin=$root/$b/bin/bench_cost
    [ -x "$bin" ] || bin=$root/$b/bench_cost
    [ -x "$bin" ] || { echo "no bench_cost in $b"; exit 1; }
    case $(file -L "$bin") in *32-bit*) bits=32;; *) bits=64;; esac
    echo "== $bits-bit build ($b)"
    "$bin"
    echo

    grind "$tmp/pl" "$bin" pair "$long"
    grind "$tmp/ps" "$bin" pair "$short"
    grind "$tmp/rl" "$bin" ring "$long"
    grind "$tmp/rs" "$bin" ring "$short"
    grind "$tmp/il" "$bin" idle "$idle_long"
    grind "$tmp/is" "$bin" idle "$idle_short"
    # Payload: every byte delivered to a reader, both directions.
    bytes=$((2 * (long - short)))
    per=$(echo "($(total "$tmp/pl") - $(total "$tmp/ps")) / $bytes" | bc -l)
    floor=$(echo "($(total "$tmp/rl") - $(total "$tmp/rs")) / $bytes" | bc -l)
    printf 'instructions per payload byte, one pair at 115200 8N1, both ways: %.1f\n' "$per"
    printf 'ring floor (4 KiB ring, 16-byte chunks): %.2f per byte; %.0f x the floor\n' "$floor" "$(echo "$per / $floor" | bc -l)"
    /usr/bin/python3 "$root/bench/callgrind_split.py" "$root" "$tmp/pl" "$tmp/ps" "$bytes" "instructions per payload byte"
    # Two ports are open; the figure is per port.
    secs=$((2 * (idle_long - idle_short)))
    idle=$(echo "($(total "$tmp/il") - $(total "$tmp/is")) / $secs" | bc -l)
    printf 'idle open port: %.0f instructions per virtual second\n' "$idle"
    /usr/bin/python3 "$root/bench/callgrind_split.py" "$root" "$tmp/il" "$tmp/is" "$secs" "instructions per port and virtual second"
    echo
done
