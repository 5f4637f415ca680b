#!/usr/bin/env bash
# Sets up what is missing, builds one preset (default: ref, the 32-bit reference build)
# and runs its whole test suite. Further arguments go to ctest (e.g. -LE e2e, -R Capture).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-ref}
shift || true
./scripts/bootstrap.sh
jobs=$(nproc)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" "$@"
