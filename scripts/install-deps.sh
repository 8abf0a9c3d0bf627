#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the speed/ scripts need; only
# what is missing, so a machine that has them all is not touched.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libdbd-xbase-perl
          strace xxd util-linux procps tmux groff-base man-db dpkg-dev lintian
          pkg-config libbpf-dev bpftool python3 librsvg2-bin chromium sqlite3 make)
if [ "${1:-}" = "--speed" ]; then
  packages+=(fio hyperfine bc)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" </dev/null
fi
