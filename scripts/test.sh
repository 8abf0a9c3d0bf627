#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times: a normal
# build, one under AddressSanitizer and UndefinedBehaviorSanitizer, and a Release build
# with clang. The Release configuration users build is built with GCC too, and
# installed as users install it (scripts/check-install.sh). Here, and only here,
# warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSUITE_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSUITE_SANITIZE=ON -DSUITE_WERROR=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The Release build is made with the kernel's BTF out of sight where a mount namespace
# can hide it: the BPF programs must build on a machine whatever its kernel, and the
# capture tests of that build then run on this one.
hide_btf=()
if [ -d /sys/kernel/btf ] && unshare -m mount -t tmpfs none /sys/kernel/btf 2>/dev/null; then
  hide_btf=(unshare -m /bin/sh -c 'mount -t tmpfs none /sys/kernel/btf && exec "$0" "$@"')
fi
"${hide_btf[@]}" cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSUITE_WERROR=ON
"${hide_btf[@]}" cmake --build build-release -j "$jobs"
if [ "$(uname -m)" = x86_64 ] && [ ! -f build-release/platform/linux/capture/bpf/gen/capture.lskel.h ]; then
  echo "test.sh: the Release build left the BPF capture path out" >&2
  exit 1
fi
ctest --test-dir build-release --output-on-failure -j "$jobs" -R 'CapturePaths|OneCommand|BpfKernelCheck'
bash scripts/check-install.sh build-release

cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DSUITE_WERROR=ON
cmake --build build-clang -j "$jobs"
ctest --test-dir build-clang --output-on-failure -j "$jobs"

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
