#!/usr/bin/env bash
# Checks that the C++ lines changed since a base commit are formatted as .clang-format says
# and are no longer than 120 columns (.clang-format keeps line breaks as written, so the length
# is checked here). The code older than the base keeps its layout; every line written or
# touched after it must pass. Usage: scripts/check_format.sh [BASE] (default: the commit in .ci/format-base; give
# `main` to check a branch's own changes). Prints clang-format's diff and fails when a changed
# line is not formatted. Apply the fix with: git clang-format-14 BASE
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-$(cat .ci/format-base)}

have() { git cat-file -e "$1^{commit}" 2>/dev/null; }

# A shallow clone (CI) may lack the base: fetch the history it needs first.
if ! have "$base" && [ "$(git rev-parse --is-shallow-repository)" = true ]; then
  remote=$(git remote | head -n 1)
  if [ -n "$remote" ]; then
    git fetch --quiet --unshallow "$remote" 2>/dev/null || git fetch --quiet "$remote" "$base" 2>/dev/null || true
  fi
fi
if have "$base"; then
  # A base that is not an ancestor (rewritten history) counts from where the two meet.
  base=$(git merge-base "$base" HEAD || echo "$base")
elif have HEAD^; then
  echo "check_format: base $base is not in this clone; checking the last commit only" >&2
  base=HEAD^
else
  echo "check_format: base $base is not in this clone and HEAD has no parent; nothing checked" >&2
  exit 0
fi

failed=0
# Columns are characters, as clang-format counts them (perl decodes UTF-8; awk may not).
long=$(git diff -U0 --no-color "$base" -- '*.cpp' '*.h' | perl -CSD -ne '
  if (/^\+\+\+ (?:b\/)?(.*)/) { $file = $1; next }
  if (/^@@ -\S+ \+(\d+)/) { $line = $1; next }
  if (/^\+/) { chomp; my $n = length($_) - 1; print "$file:$line: $n columns\n" if $n > 120; $line++ }')
if [ -n "$long" ]; then
  printf '%s\n' "$long"
  echo "check_format: the lines above, changed since ${base:0:12}, are longer than 120 columns" >&2
  failed=1
fi

# git clang-format exits 0 either way: with -q it prints nothing but the diff, if any.
out=$(git clang-format-14 --diff -q --extensions cpp,h "$base" --)
if [ -n "$out" ]; then
  printf '%s\n' "$out"
  echo "check_format: the lines above changed since ${base:0:12} are not formatted; run: git clang-format-14 ${base:0:12}" >&2
  failed=1
fi
exit $failed
