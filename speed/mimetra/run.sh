#!/usr/bin/env bash
# Random 4 KB reads in a 64 MB file, timed by MIMETRA and by fio (psync engine) in one run.
# MIMETRA's figure is its "Small Random Read" time (the reads, seeks and progress lines);
# fio's are its job runtime and the sum of its completion latencies for the same reads.
# Each tool runs ROUNDS times, alternating; the best round of each is compared.
# usage: speed/mimetra/run.sh [BUILD_DIR] [DIRECTORY]   (ROUNDS=n to change the 7 rounds)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
where=${2:-/tmp}
cmake --build "$build" --target mimetra >/dev/null
mimetra=$build/bin/mimetra
reads=30000
size=4096
file_size=$((64 * 1024 * 1024))
rounds=${ROUNDS:-7}

command -v fio >/dev/null || { echo "fio is not installed (scripts/install-deps.sh --speed)"; exit 1; }
[ -x "$mimetra" ] || { echo "no MIMETRA at $mimetra"; exit 1; }

work=$(mktemp -d "$where/mimetra-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/mimetra" "$work/fio"

# fio reads a file that is already written and cached, as MIMETRA's freshly created test file is,
# and written the same way: 65023-byte writes and the rest. The page cache keeps a file written
# in unaligned pieces in smaller folios, and random reads of it cost measurably more (about 1.3x
# here) than reads of a file written in aligned megabytes, whichever program reads it.
fio_file="$work/fio/data"
head -c "$file_size" /dev/zero | dd of="$fio_file" bs=65023 iflag=fullblock status=none

mimetra_us=()
fio_runtime_us=()
fio_clat_us=()
for round in $(seq 1 $rounds); do
  rm -f "$work/m.prn"
  "$mimetra" "$work/mimetra" "/SPREADLOG=$work/m.prn" FILESIZE=$file_size \
    RANDSMALLREADCNT=$reads RANDSMALLREADSIZE=$size </dev/null >"$work/m.out" 2>/dev/null
  # A row ends with the ten results; Small Random Read is the sixth (the time field may hold a blank).
  mimetra_us+=("$(tail -n 1 "$work/m.prn" | awk '{print $(NF-4)}')")

  fio --name=randread --filename="$fio_file" --rw=randread --bs=$size --size=$file_size \
    --io_size=$((reads * size)) --ioengine=psync --norandommap --randrepeat=0 --invalidate=0 \
    --output-format=json >"$work/f.json"
  read -r runtime clat < <(python3 -c '
import json, sys
job = json.load(open(sys.argv[1]))["jobs"][0]["read"]
assert job["total_ios"] == int(sys.argv[2]), job["total_ios"]
print(int(job["runtime"]) * 1000, int(job["clat_ns"]["mean"] * job["total_ios"] / 1000))
' "$work/f.json" "$reads")
  fio_runtime_us+=("$runtime")
  fio_clat_us+=("$clat")
  echo "round $round: MIMETRA ${mimetra_us[-1]} us   fio runtime ${runtime} us   fio sum of latencies ${clat} us"
done

median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
best() { printf '%s\n' "$@" | sort -n | head -n 1; }
echo
echo "$reads random reads of $size bytes in a $file_size-byte file on $where, $rounds rounds"
echo "MIMETRA:              best $(best "${mimetra_us[@]}") us   median $(median "${mimetra_us[@]}") us"
echo "fio runtime:          best $(best "${fio_runtime_us[@]}") us   median $(median "${fio_runtime_us[@]}") us"
echo "fio sum of latencies: best $(best "${fio_clat_us[@]}") us   median $(median "${fio_clat_us[@]}") us"
# Other work on the machine only ever adds time, so the best round of each is the one compared.
awk -v m="$(best "${mimetra_us[@]}")" -v f="$(best "${fio_runtime_us[@]}")" 'BEGIN {
  r = m / f
  printf "best MIMETRA / best fio runtime = %.2f (target 0.80 .. 1.20): %s\n", r, (r >= 0.8 && r <= 1.2) ? "met" : "missed"
}'
