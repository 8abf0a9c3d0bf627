#!/usr/bin/env bash
# The suite's main job, end to end, on this machine:
#   1. capture a real program at work (tar and gzip archiving and unpacking a source tree),
#   2. list the first records of the capture log with HEXORA,
#   3. analyse it with TALLYRO: report, spreadsheet summary, HOTFILES table and index,
#      detail table, MIMETRA template, JSON document and picture,
#   4. benchmark a disk-backed directory and a tmpfs with MIMETRA and that template,
#   5. show where every output is.
# Installs what it needs and builds first. Outputs go to ./demo-output (or $1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/demo-output}" && cd "${1:-$root/demo-output}" && pwd)
cd "$root"

echo "== Installing what is missing and building"
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
bin=$root/build/bin

# A fresh run: the programs ask before overwriting, and nobody is here to answer.
rm -rf "${out:?}"/*
work=$out/work
mkdir -p "$work"
disk_dir=$out/bench-disk/
tmpfs_dir=$(mktemp -d /dev/shm/mimetra-demo.XXXXXX)/
mkdir -p "$disk_dir"
trap 'rm -rf "$tmpfs_dir" "$work"' EXIT

echo
echo "== 1. Capturing: tar+gzip archive /usr/include/linux, then unpack it"
# gzip writes the archive tar opened for it through its standard output: followed as that
# file, its writes and close are in the report and the picture.
VIGILUX_STDIO=files "$bin/vigilux" "$out/capture.log" -- sh -c "
  tar -czf '$work/include.tgz' -C /usr/include linux &&
  mkdir -p '$work/unpacked' &&
  tar -xzf '$work/include.tgz' -C '$work/unpacked' &&
  ls -R '$work/unpacked' >/dev/null &&
  rm -f '$work/include.tgz'"
ls -l "$out/capture.log"

echo
echo "== 2. The first records, as HEXORA lists them"
"$bin/hexora" "$out/capture.log" > "$out/capture.hex"
head -n 12 "$out/capture.hex"

echo
echo "== 3. Analysing with TALLYRO"
(cd "$out" && "$bin/tallyro" capture.log /OUTPUT /SPREADSHEET /DBASE_OUTPUT /SIMULATOR /HOTFILES /JSON /PICTURE </dev/null)
echo
echo "-- The summary (capture.out):"
sed -n '/Summary:/,/IOs per second/p' "$out/capture.out"
echo "-- The most used files (from the HOTFILES report):"
awk '/Sorted List/ { shown = 1 } shown && n++ < 12' "$out/capture.out"
echo "-- The MIMETRA template (capture.sim):"
cat "$out/capture.sim"

echo
echo "== 4. Benchmarking a disk-backed directory and a tmpfs with that template"
(cd "$out" && "$bin/mimetra" "@capture.sim" "$disk_dir" "$tmpfs_dir" \
   /LOGFILE=mimetra.log /SPREADLOG=mimetra.prn </dev/null)

echo
echo "== 5. Outputs in $out"
cat <<TXT
  capture.log    the capture log (binary)
  capture.hex    HEXORA's listing of it, one line per record
  capture.out    TALLYRO's report: summary, executed programs, size distributions, hot files
  capture.prn    the same summary in spreadsheet form (quoted labels, blank-separated numbers)
  capture.dbf    the detail table: one row per replayed call (dBASE III)
  HOTFILES.DBF   one row per file with its open, read and write counts
  HOTFILES.CDX   its compound index: tag FILE by name, tag TOTAL most used first
  capture.sim    the workload template MIMETRA read with @capture.sim
  capture.json   every figure of the report as one JSON document
  capture.html   the picture: figures, activity over time, size distributions, hot files
                 and executed programs on one self-contained page (open it in a browser)
  mimetra.log    MIMETRA's log: machine, drives, protocol, every timed operation
  mimetra.prn    MIMETRA's spreadsheet: one row of microsecond times per directory
TXT
rm -rf "$work"
ls -l "$out"
