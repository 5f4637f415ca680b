#!/usr/bin/env bash
# The driver's include layers. The driver folders, bottom first, are WQN_DRIVER_DIRS of
# CMakeLists.txt; each may include platform/, itself and the folders below it, and nothing
# else of the repository (host/, device/, front/ ... are out of its sight).
#   scripts/check_layers.sh          checks; prints each offending include and fails
#   scripts/check_layers.sh --graph  prints the include edges between the folders, with counts
set -euo pipefail
cd "$(dirname "$0")/.."

read -r -a layers < <(sed -nE 's/^set\(WQN_DRIVER_DIRS (.*)\)$/\1/p' CMakeLists.txt)
[[ ${#layers[@]} -gt 0 ]] || { echo "check_layers: no WQN_DRIVER_DIRS in CMakeLists.txt" >&2; exit 2; }

# "file folder included-path" for every include of a repository path in the driver and platform/.
includes() {
    find "${layers[@]}" platform -name '*.h' -o -name '*.cpp' | sort |
        xargs grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+/' |
        sed -E 's|^(([^/:]+)/[^:]*):[^<"]*[<"]([^>"]+)[>"].*$|\1 \2 \3|'
}

if [[ ${1:-} == --graph ]]; then
    includes | awk '{ split($3, p, "/"); if (p[1] != $2) print $2, p[1] }' | sort | uniq -c |
        awk '{ printf "%-8s -> %-8s %3d\n", $2, $3, $1 }'
    exit 0
fi

# The rank of each folder: a file may include folders of rank no higher than its own.
declare -A rank=([platform]=0)
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$((i + 1)); done

bad=0
while read -r file dir path; do
    target=${path%%/*}
    if [[ -z ${rank[$target]+x} ]]; then
        echo "$file: includes $path: the driver sees only platform/ and its own folders"
        bad=1
    elif ((rank[$target] > rank[$dir])) || { [[ $dir == platform ]] && [[ $target != platform ]]; }; then
        echo "$file: includes $path: $target/ is above $dir/ (order, bottom first: platform ${layers[*]})"
        bad=1
    fi
done < <(includes)
exit $bad
