#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the front end need, when missing.
set -euo pipefail
packages=(
  cmake g++ g++-multilib lib32asan8 lib32ubsan1
  libcli11-dev libfmt-dev libfmt-dev:i386 nlohmann-json3-dev
  python3-serial lrzsz socat tshark picocom sigrok-cli
  libboost-context-dev libboost-context1.74-dev:i386
  clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "bootstrap: installing ${missing[*]}" >&2
# The 32-bit builds link the i386 Boost.Context and fmt.
dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
