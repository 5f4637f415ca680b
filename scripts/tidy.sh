#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy's checks) over the driver's sources, or over every source of
# the repository with --all, using the reference build's compilation database (build/; run
# scripts/build.sh or scripts/test.sh first). Fails on any finding.
#
#   scripts/tidy.sh [--all] [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
dirs="records|core|usb|binding|engine|vcomm"
if [ "${1:-}" = "--all" ]; then
  dirs="records|core|usb|binding|engine|vcomm|host|device|front|fuzz|tests|bench"
  shift
fi
jobs=${1:-$(nproc)}
[ -f build/compile_commands.json ] || { echo "tidy: no build/compile_commands.json; build the ref preset first" >&2; exit 1; }
root=$(pwd)
# clang 14 with libstdc++ 12 has no std::source_location of its own (as in the fuzz preset).
run-clang-tidy-14 -p build -j "$jobs" -quiet \
  -extra-arg="-include$root/fuzz/compat/source_location.h" \
  "^$root/($dirs)/.*\.cpp$"
