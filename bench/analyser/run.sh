#!/usr/bin/env bash
# TALLYRO against a plain walk over the same 2,000,000-record capture log, in one run.
# usage: bench/analyser/run.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target tallyro tallyro_bench >/dev/null
"$build/bin/tallyro_bench" 2000000 9
