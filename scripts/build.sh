#!/usr/bin/env bash
# Sets up what is missing and builds the reference build (build/wqn).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake --preset ref >/dev/null
cmake --build --preset ref -j "$(nproc)" >/dev/null
