#!/usr/bin/env bash
# TALLYRO on a real capture: an archive of headers made and unpacked under VIGILUX, its
# records repeated to about 3,000,000. Timed against a plain walk over the same records
# (target: at most 3x), and with /HOTFILES /DBASE_OUTPUT against without (at most 2x).
# usage: speed/analyser/run.sh [BUILD_DIR] [--generated]
#   --generated: the older generated log of 2,000,000 records instead of the capture
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target tallyro tallyro_bench vigilux >/dev/null
if [ "${2:-}" = "--generated" ]; then
  exec "$build/bin/tallyro_bench" 2000000 9
fi
work=$(mktemp -d /tmp/tallyro_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
headers=/usr/include
"$build/bin/vigilux" "$work/one.log" -- sh -c \
  "tar cf h.tar -C $headers . 2>/dev/null; mkdir u && tar xf h.tar -C u && rm -rf u h.tar" >/dev/null 2>&1
"$build/bin/tallyro_bench" --repeat "$work/one.log" 3000000 "$work/capture.log"
rm -f "$work/one.log"
"$build/bin/tallyro_bench" --log "$work/capture.log" 9
