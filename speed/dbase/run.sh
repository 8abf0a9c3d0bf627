#!/usr/bin/env bash
# TALLYRO on a 1,000,000-record capture log over 10,000 distinct files, analysed without
# tables and with /HOTFILES /DBASE_OUTPUT in the same run of this script; the target is
# at most 3 times the time without tables. Then the table module timed on its own.
# usage: speed/dbase/run.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target tallyro make_capture_log dbase_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/bin/make_capture_log" bench.log 1000000 10000

best() {  # best wall time of 7 runs, in seconds, each from a clean directory: a shared machine is noisy
  local best=""
  for _ in 1 2 3 4 5 6 7; do
    rm -f HOTFILES.DBF HOTFILES.CDX bench.dbf bench.DBF bench.out
    local start end t
    start=$(date +%s.%N)
    "$@" </dev/null >/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

t_plain=$(best "$build/bin/tallyro" bench.log)
t_tables=$(best "$build/bin/tallyro" bench.log /HOTFILES /DBASE_OUTPUT)
ratio=$(echo "$t_tables / $t_plain" | bc -l)
printf 'capture log: %s bytes, 1000000 records, 10000 files\n' "$(stat -c %s bench.log)"
printf 'tallyro without tables:              %.3f s\n' "$t_plain"
printf 'tallyro with /HOTFILES /DBASE_OUTPUT: %.3f s\n' "$t_tables"
printf 'ratio: %.2f (target: at most 3)\n' "$ratio"
ls -l HOTFILES.DBF HOTFILES.CDX bench.* 2>/dev/null || true
"$build/bin/dbase_bench" 1000000 10000 | tail -1
