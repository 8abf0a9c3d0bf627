#!/usr/bin/env bash
# HEXORA against xxd on the same 20 MB capture log, both writing to /dev/null.
# usage: speed/hexora/run.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target hexora make_capture_log >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/bench.log
# About 20 MB: records average near 12 bytes.
"$build/bin/make_capture_log" "$log" 1430000 500
size=$(stat -c %s "$log")

best() {  # best wall time of 3 runs, in seconds
  local best=""
  for _ in 1 2 3; do
    local start end t
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

t_hexora=$(best "$build/bin/hexora" "$log")
t_xxd=$(best xxd "$log")
mb=$(echo "$size / 1048576" | bc -l)
printf 'capture log: %.1f MB\n' "$mb"
printf 'hexora: %.3f s  (%.1f MB/s input)\n' "$t_hexora" "$(echo "$mb / $t_hexora" | bc -l)"
printf 'xxd:    %.3f s  (%.1f MB/s input)\n' "$t_xxd" "$(echo "$mb / $t_xxd" | bc -l)"
printf 'hexora throughput / xxd throughput: %.2f\n' "$(echo "$t_xxd / $t_hexora" | bc -l)"
