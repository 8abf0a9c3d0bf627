#!/usr/bin/env bash
# Random 4 KB reads timed by MIMETRA and by fio (psync engine) in one run, twice over:
# buffered, with the page cache warm for both, and direct (O_DIRECT, /DIRECT for MIMETRA).
# Figures compared, each MIMETRA's against fio's:
#   total  - MIMETRA's "Small Random Read" time (reads, seeks, progress lines) against the sum
#            of fio's total latencies (lat) for the same number of reads;
#   median - the median single read of MIMETRA's latency line against fio's clat p50.
# The rule: like with like, each tool's own per-read work counted where the other's is.
# - With psync fio reports no submission latency; its clat runs from just before pread to
#   just after, with some of its own bookkeeping inside (its null engine shows ~20 ns), as
#   MIMETRA's single-read time holds its two clock readings: median against clat p50.
# - fio's lat adds its preparation of each read (~20 ns more with the null engine); MIMETRA's
#   total holds its own (drawing the record, the seek, the break check): total against lat.
# - The read buffer is page-aligned in both: MIMETRA's buffers always are; fio's buffered
#   buffer is a plain malloc (strace shows pread64 into 0x...610, 16-byte aligned), so each
#   4 KB copy spans two pages and starts unaligned. --mem_align=4096 gives fio MIMETRA's
#   (8 alternations of both on one loaded machine showed no difference above its noise, but
#   a comparison should not rest on that).
# Neither figure is corrected by a measured overhead: each tool's figures are as it reports them.
# Each tool runs ROUNDS times, the two alternating, so each MIMETRA round has a fio round run
# moments later under the same load; the figure judged is the median of the rounds' ratios
# (a shared machine's load drifts, and one lucky round of either tool proves nothing). The
# best round of each is shown beside it. Target: every figure within 10 %.
# usage: speed/mimetra/run.sh [BUILD_DIR] [DIRECTORY]   (ROUNDS=n to change the 7 rounds;
# DIRECTORY must be disk-backed for the direct figures: the default is /var/tmp)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
where=${2:-/var/tmp}
cmake --build "$build" --target mimetra >/dev/null
mimetra=$build/bin/mimetra
size=4096
file_size=$((64 * 1024 * 1024))
rounds=${ROUNDS:-7}

command -v fio >/dev/null || { echo "fio is not installed (scripts/install-deps.sh --speed)"; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed to read the two JSON results"; exit 1; }
[ -x "$mimetra" ] || { echo "no MIMETRA at $mimetra"; exit 1; }

# Both tools run on the same CPU (the last one), so neither gains from a quieter core or pays
# for moving between cores.
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "$(($(nproc) - 1))"); fi

work=$(mktemp -d "$where/mimetra-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/mimetra" "$work/fio"

# fio reads a file written just before it, as MIMETRA reads the test file it has just created,
# and written the same way: 65023-byte writes and the rest, then (direct) written out and
# dropped from the cache, as MIMETRA's /DIRECT does. The page cache keeps a file written in
# unaligned pieces in smaller folios, and random reads of it cost measurably more (about 1.3x
# here) than reads of a file written in aligned megabytes; and a virtual disk reads data just
# written faster than old data. Either would favour one tool.
fio_file="$work/fio/data"
fresh_fio_file() {  # direct (0 or 1)
  rm -f "$fio_file"
  head -c "$file_size" /dev/zero | dd of="$fio_file" bs=65023 iflag=fullblock status=none
  if [ "$1" = 1 ]; then sync "$fio_file"; fi  # fio's --invalidate drops it from the cache
}

# One MIMETRA run: "<total us> <median ns>" of its random reads, from its JSON result.
run_mimetra() {  # reads, then extra switches
  local reads=$1
  shift
  rm -f "$work/m.json"
  "${pin[@]}" "$mimetra" "$work/mimetra" "/JSON=$work/m.json" FILESIZE=$file_size \
    RANDSMALLREADCNT="$reads" RANDSMALLREADSIZE=$size "$@" </dev/null >"$work/m.out" 2>"$work/m.err" ||
    { cat "$work/m.err"; exit 1; }
  python3 -c '
import json, sys
run = json.load(open(sys.argv[1]))
assert run["complete"], run
test = [t for t in run["sequences"][0]["tests"] if t["name"] == "Small Random Read benchmark"][0]
read = test["latency"]["read"]
assert read["operations"] == int(sys.argv[2]), read
print(test["elapsed_us"], int(read["median_us"] * 1000))
' "$work/m.json" "$reads"
}

# One fio run: "<sum of total latencies in us> <clat p50 in ns>".
run_fio() {  # reads, direct (0 or 1)
  "${pin[@]}" fio --name=randread --filename="$fio_file" --rw=randread --bs=$size --size=$file_size \
    --io_size=$(($1 * size)) --ioengine=psync --direct="$2" --norandommap --randrepeat=0 --invalidate="$2" \
    --mem_align=4096 \
    --output-format=json >"$work/f.json"
  python3 -c '
import json, sys
job = json.load(open(sys.argv[1]))["jobs"][0]["read"]
assert job["total_ios"] == int(sys.argv[2]), job["total_ios"]
print(int(job["lat_ns"]["mean"] * job["total_ios"] / 1000), int(job["clat_ns"]["percentile"]["50.000000"]))
' "$work/f.json" "$1"
}

best() { printf '%s\n' "$@" | sort -n | head -n 1; }
verdict=0
compare() {  # label, unit, MIMETRA's figures, then "--", then fio's figures, round by round
  local label=$1 unit=$2
  shift 2
  local m=() f=()
  while [ "$1" != -- ]; do m+=("$1"); shift; done
  shift
  f=("$@")
  local ratios=()
  for i in "${!m[@]}"; do ratios+=("$(awk -v a="${m[$i]}" -v b="${f[$i]}" 'BEGIN { printf "%.4f", a / b }')"); done
  local median
  median=$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n "$(( (${#ratios[@]} + 1) / 2 ))p")
  awk -v label="$label" -v r="$median" -v mb="$(best "${m[@]}")" -v fb="$(best "${f[@]}")" -v unit="$unit" 'BEGIN {
    printf "%-22s median of round ratios %.3f (target 0.90 .. 1.10): %s   best MIMETRA %d %s, best fio %d %s\n",
           label, r, (r >= 0.9 && r <= 1.1) ? "met" : "missed", mb, unit, fb, unit
    exit (r >= 0.9 && r <= 1.1) ? 0 : 1
  }' || verdict=1
}

for mode in buffered direct; do
  if [ "$mode" = buffered ]; then reads=30000; direct=0; switch=(); else reads=8000; direct=1; switch=(/DIRECT); fi
  m_total=() m_median=() f_total=() f_median=()
  for round in $(seq 1 "$rounds"); do
    read -r total median < <(run_mimetra "$reads" "${switch[@]}")
    m_total+=("$total") m_median+=("$median")
    if [ "$mode" = direct ] &&
       ! python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))["sequences"][0]["cache_mode"] != "direct")' \
         "$work/m.json"; then
      echo "MIMETRA could not read $where directly (its drives entry says why); pick a disk-backed directory"
      exit 1
    fi
    fresh_fio_file "$direct"
    read -r total median < <(run_fio "$reads" "$direct")
    f_total+=("$total") f_median+=("$median")
    echo "$mode round $round: MIMETRA ${m_total[-1]} us, median ${m_median[-1]} ns   fio ${total} us, median ${median} ns"
  done
  echo
  echo "$reads $mode random reads of $size bytes in a $file_size-byte file on $where, $rounds rounds"
  compare "$mode total" us "${m_total[@]}" -- "${f_total[@]}"
  compare "$mode median read" ns "${m_median[@]}" -- "${f_median[@]}"
  echo
done
exit $verdict
