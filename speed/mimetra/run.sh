#!/usr/bin/env bash
# Random 4 KiB reads timed by MIMETRA and by fio (psync engine) in one run: warm (the file in
# the page cache), cold (dropped from it before the reads: /COLD, fio --invalidate=1) and
# direct (O_DIRECT: /DIRECT, fio --direct=1), with 1 job and with 4 (/JOBS=4, fio --numjobs=4
# --group_reporting), each job on a file of its own; then a 10-second /DURATION run beside a
# 10-second time-based fio job.
# Figures compared, each MIMETRA's against fio's:
#   rate   - the reads per second: MIMETRA's "ops_per_sec" (with jobs, the sum of the jobs'
#            rates) against fio's read iops (with --group_reporting, all reads over the
#            longest job's time);
#   median - the median single read (with jobs, over every job's reads) against fio's clat p50.
# The rule: like with like.
# - Both read each block of the file at most once: fio's random map, MIMETRA's order that gives
#   each record once a pass; the reads are fewer than the blocks, so neither finds a block it
#   has read itself already (a cold read that hits the cache would count as a cold one).
# - fio reads files written just before, as MIMETRA reads the test file it has just created,
#   and written the same way: 65023-byte writes and the rest. The page cache keeps a file
#   written in unaligned pieces in smaller folios, and random reads of it cost measurably more
#   than reads of a file written in aligned megabytes; and a virtual disk reads data just
#   written faster than old data. Either would favour one tool. For cold and direct reads
#   the files are written out first (sync), as MIMETRA does (fdatasync) before it drops them:
#   fio's --invalidate cannot drop pages not yet written.
# - With psync fio reports no submission latency; its clat runs from just before pread to just
#   after, as MIMETRA's single-read time holds its two clock readings: median against clat p50.
# - The read buffer is page-aligned in both (--mem_align=4096; MIMETRA's buffers always are).
# Neither figure is corrected by a measured overhead: each tool's figures are as it reports them.
# Each tool runs ROUNDS times per case, the two alternating, so each MIMETRA round has a fio
# round run moments later under the same load; the figure judged is the median of the rounds'
# ratios (a shared machine's load drifts, and one lucky round of either tool proves nothing).
# The best round of each is shown beside it. Target: every figure within 10 %; each test of
# the 10-second run within 1 % of 10 s.
# usage: speed/mimetra/run.sh [BUILD_DIR] [DIRECTORY]   (ROUNDS=n to change the 5 rounds;
# DIRECTORY must be disk-backed for the cold and direct figures: the default is /var/tmp)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
where=${2:-/var/tmp}
cmake --build "$build" --target mimetra >/dev/null
mimetra=$build/bin/mimetra
size=4096
file_size=$((128 * 1024 * 1024))
reads=20000  # fewer than the file's 32768 blocks: no block is read twice
rounds=${ROUNDS:-5}

command -v fio >/dev/null || { echo "fio is not installed (scripts/install-deps.sh --speed)"; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed to read the two JSON results"; exit 1; }
[ -x "$mimetra" ] || { echo "no MIMETRA at $mimetra"; exit 1; }
case $(stat -f -c %T "$where") in
  tmpfs | ramfs) echo "$where keeps its files in memory: no read there is cold; pick a disk-backed directory"; exit 1 ;;
esac

# Both tools run on the same CPUs (the last ones this script may use, one per job), so neither
# gains from a quieter core or pays for moving between cores. With fewer CPUs than jobs, or
# no taskset, nothing is pinned: both then share whatever there is alike.
pin_for() {  # jobs
  command -v taskset >/dev/null || return 0
  local allowed
  allowed=$(python3 -c 'import os, sys; print(",".join(map(str, sorted(os.sched_getaffinity(0))[-int(sys.argv[1]):])) if len(os.sched_getaffinity(0)) >= int(sys.argv[1]) else "")' "$1")
  if [ -n "$allowed" ]; then echo taskset -c "$allowed"; fi
}

work=$(mktemp -d "$where/mimetra-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/mimetra" "$work/fio"

# fio's file of job j is "read.j.0" in its folder, as fio names a job's file there.
fresh_fio_files() {  # jobs, sync (0 or 1)
  rm -f "$work"/fio/read.*
  for ((j = 0; j < $1; j++)); do
    head -c "$file_size" /dev/zero | dd of="$work/fio/read.$j.0" bs=65023 iflag=fullblock status=none
    if [ "$2" = 1 ]; then sync "$work/fio/read.$j.0"; fi
  done
}

# One MIMETRA run: "<reads per second> <median ns> <cache mode>" of its random reads, from its
# JSON result.
run_mimetra() {  # jobs, seconds (0: the count of reads), then extra switches
  local jobs=$1 seconds=$2
  shift 2
  local switches=("$@")
  if [ "$jobs" -gt 1 ]; then switches+=("/JOBS=$jobs"); fi
  if [ "$seconds" -gt 0 ]; then switches+=("/DURATION=$seconds"); fi
  rm -f "$work/m.json"
  $(pin_for "$jobs") "$mimetra" "$work/mimetra" "/JSON=$work/m.json" FILESIZE=$file_size \
    RANDSMALLREADCNT="$reads" RANDSMALLREADSIZE=$size "${switches[@]}" </dev/null >"$work/m.out" 2>"$work/m.err" ||
    { cat "$work/m.out" "$work/m.err"; exit 1; }
  python3 -c '
import json, sys
run = json.load(open(sys.argv[1]))
assert run["complete"], run
test = [t for t in run["sequences"][0]["tests"] if t["name"] == "Small Random Read benchmark"][0]
read = test["latency"]["read"]
assert read["operations"] == int(sys.argv[2]) or (sys.argv[3] != "0" and read["operations"] > int(sys.argv[2])), read
print(int(test["ops_per_sec"]), int(read["median_us"] * 1000), run["sequences"][0]["cache_mode"])
' "$work/m.json" $((reads * jobs)) "$seconds"
}

# One fio run: "<reads per second> <clat p50 in ns>".
run_fio() {  # jobs, seconds (0: the count of reads), direct (0 or 1), invalidate (0 or 1)
  local amount=(--io_size=$((reads * size)))
  if [ "$2" -gt 0 ]; then amount=(--time_based --runtime="$2"); fi
  $(pin_for "$1") fio --name=read --directory="$work/fio" --rw=randread --bs=$size --size=$file_size \
    "${amount[@]}" --ioengine=psync --direct="$3" --invalidate="$4" --randrepeat=0 --mem_align=4096 \
    --numjobs="$1" --group_reporting --output-format=json >"$work/f.json"
  python3 -c '
import json, sys
job = json.load(open(sys.argv[1]))["jobs"][0]["read"]
assert job["total_ios"] == int(sys.argv[2]) or (sys.argv[3] != "0" and job["total_ios"] > int(sys.argv[2])), job
print(int(job["iops"]), int(job["clat_ns"]["percentile"]["50.000000"]))
' "$work/f.json" $((reads * $1)) "$2"
}

verdict=0
table=()
compare() {  # label, unit, higher|lower is better, MIMETRA's figures, "--", fio's figures
  local label=$1 unit=$2 better=$3
  shift 3
  local m=() f=()
  while [ "$1" != -- ]; do m+=("$1"); shift; done
  shift
  f=("$@")
  local ratios=()
  for i in "${!m[@]}"; do ratios+=("$(awk -v a="${m[$i]}" -v b="${f[$i]}" 'BEGIN { printf "%.4f", a / b }')"); done
  local median pick
  median=$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n "$(( (${#ratios[@]} + 1) / 2 ))p")
  if [ "$better" = higher ]; then pick=tail; else pick=head; fi
  local mb fb
  mb=$(printf '%s\n' "${m[@]}" | sort -n | "$pick" -n 1)
  fb=$(printf '%s\n' "${f[@]}" | sort -n | "$pick" -n 1)
  local line
  line=$(awk -v label="$label" -v r="$median" -v mb="$mb" -v fb="$fb" -v unit="$unit" 'BEGIN {
    printf "| %-22s | %.3f | %s | %d %s | %d %s |", label, r, (r >= 0.9 && r <= 1.1) ? "met" : "missed", mb, unit, fb, unit
  }')
  table+=("$line")
  echo "$line"
  awk -v r="$median" 'BEGIN { exit (r >= 0.9 && r <= 1.1) ? 0 : 1 }' || verdict=1
}

# case: label, jobs, seconds, MIMETRA's switch, fio's direct, fio's invalidate, fio's files synced.
# Warm reads take a microsecond: 20000 of them last 20 ms, which fio's runtime in whole
# milliseconds tells only to 5 %, so they run 2 seconds in both tools (every read a cached
# one, whichever blocks repeat). Cold and direct reads run their count: a pass over the file
# lasts seconds, and more reads would find blocks already read.
cases=("warm 1 job|1|2||0|0|0" "cold 1 job|1|0|/COLD|0|1|1" "warm 4 jobs|4|2||0|0|0" "cold 4 jobs|4|0|/COLD|0|1|1"
       "direct 1 job|1|0|/DIRECT|1|1|1")
for entry in "${cases[@]}"; do
  IFS='|' read -r label jobs seconds switch direct invalidate synced <<<"$entry"
  m_rate=() m_median=() f_rate=() f_median=()
  for round in $(seq 1 "$rounds"); do
    read -r rate median mode < <(run_mimetra "$jobs" "$seconds" ${switch:+"$switch"})
    if [ -n "$switch" ] && [ "$mode" != "$(tr 'A-Z' 'a-z' <<<"${switch#/}")" ]; then
      echo "MIMETRA ran $label as \"$mode\" on $where (its log says why); pick a disk-backed directory"
      exit 1
    fi
    m_rate+=("$rate") m_median+=("$median")
    fresh_fio_files "$jobs" "$synced"
    read -r rate median < <(run_fio "$jobs" "$seconds" "$direct" "$invalidate")
    f_rate+=("$rate") f_median+=("$median")
    echo "$label round $round: MIMETRA ${m_rate[-1]} reads/s, median ${m_median[-1]} ns   fio ${rate} reads/s, median ${median} ns"
  done
  compare "$label rate" "reads/s" higher "${m_rate[@]}" -- "${f_rate[@]}"
  compare "$label median read" ns lower "${m_median[@]}" -- "${f_median[@]}"
  echo
done

# The 10-second run: each of MIMETRA's transfer tests, and fio's time-based job, as measured.
rm -f "$work/m.json"
$(pin_for 1) "$mimetra" "$work/mimetra" "/JSON=$work/m.json" /DURATION=10 FILESIZE=$file_size SMALLREADCNT=1000 \
  SMALLREADSIZE=$size RANDSMALLREADCNT=1000 RANDSMALLREADSIZE=$size </dev/null >"$work/m.out" 2>"$work/m.err" ||
  { cat "$work/m.out" "$work/m.err"; exit 1; }
fresh_fio_files 1 0
$(pin_for 1) fio --name=read --directory="$work/fio" --rw=randread --bs=$size --size=$file_size --ioengine=psync \
  --invalidate=0 --time_based --runtime=10 --output-format=json >"$work/f.json"
duration=$(python3 -c '
import json, sys
fio_ms = json.load(open(sys.argv[2]))["jobs"][0]["job_runtime"]
met = True
for test in json.load(open(sys.argv[1]))["sequences"][0]["tests"]:
    if "rounds" not in test:
        continue
    off = test["elapsed_us"] / 1e7 - 1
    met = met and abs(off) <= 0.01
    print("| %s | %.3f s | %s | %.3f s |" % (test["name"], test["elapsed_us"] / 1e6,
          "met" if abs(off) <= 0.01 else "missed", fio_ms / 1000))
sys.exit(0 if met else 1)
' "$work/m.json" "$work/f.json") || verdict=1
echo "$duration"

echo
echo "$reads random reads (warm: 2 s of them) of $size bytes per job, a $file_size-byte file per job on $where, $rounds rounds"
echo "| figure | median of round ratios (target 0.90 .. 1.10) | verdict | best MIMETRA | best fio |"
echo "|---|---|---|---|---|"
printf '%s\n' "${table[@]}"
echo
echo "| /DURATION=10 test | measured (target 9.9 .. 10.1 s) | verdict | fio --time_based --runtime=10 |"
echo "|---|---|---|---|"
printf '%s\n' "$duration"
exit $verdict
