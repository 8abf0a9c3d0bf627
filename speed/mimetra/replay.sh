#!/usr/bin/env bash
# MIMETRA's /REPLAY, two checks:
# - fidelity: strace -f -y of a replay of a real capture (one round of the workload below);
#   replay_fidelity.py reads the log on its own, applies the replay's written rules, and
#   holds its counts per call kind and its bytes per file against the trace. Target: equal.
# - overhead: on tmpfs, the timed run of a replay of a capture of at least 3 million records
#   against replay_loop, a bare loop issuing the same calls on the same prepared folder
#   (built here from the same log). MIMETRA's figure is its JSON "all" total (first call to
#   last, its per-call clock readings and figures inside); the loop's its own clock around
#   the loop. Both are pinned to the same CPU and alternate, ROUNDS times (default 5); the
#   figure judged is the median of the rounds' ratios. Target: at most 1.2.
# The workload captured (as root VIGILUX captures through BPF, at close to full speed):
# ITERATIONS rounds (default 31, about 98,000 records each) of extracting a tar of
# /usr/include on tmpfs, listing it (ls -lR), reading 2000 of its headers and removing it.
# usage: speed/mimetra/replay.sh [BUILD_DIR] [LOG]   (LOG: replay that capture instead)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
given_log=${2:-}
rounds=${ROUNDS:-5}
iterations=${ITERATIONS:-31}
cmake --build "$build" --target mimetra replay_loop vigilux >/dev/null
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }

pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "$(($(nproc) - 1))"); fi

work=$(mktemp -d /var/tmp/mimetra-replay.XXXXXX)
mounted=""
cleanup() {
  if [ -n "$mounted" ]; then umount "$mounted" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fast=$work/tmpfs
mkdir "$fast"
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=16g tmpfs "$fast"; then
  mounted=$fast
else
  fast=$(mktemp -d /dev/shm/mimetra-replay.XXXXXX)
  trap 'cleanup; rm -rf "$fast"' EXIT
fi

capture() {  # log, rounds
  mkdir -p "$fast/w"
  "$build/bin/vigilux" "$1" -- sh -c "cd $fast/w && for i in \$(seq $2); do mkdir x && tar xf $work/inc.tar -C x &&
    ls -lR x >/dev/null && cat \$(find x -name '*.h' | head -2000) >/dev/null && rm -rf x; done" \
    </dev/null >/dev/null 2>"$work/vigilux.err" || { cat "$work/vigilux.err"; exit 1; }
}
records() { python3 -c '
import sys
d = open(sys.argv[1], "rb").read(); n = i = 0
while i < len(d): i += 1 + d[i]; n += 1
print(n)' "$1"; }

tar cf "$work/inc.tar" -C /usr include
capture "$work/one.log" 1
if [ -n "$given_log" ]; then log=$given_log; else log=$work/big.log; capture "$log" "$iterations"; fi
echo "capture for the overhead check: $(records "$log") records; for the fidelity check: $(records "$work/one.log")"

echo
echo "Fidelity: strace -f -y of the replay of one round, held against its log"
mkdir -p "$fast/r"
strace -f -y -qq -o "$work/trace" -e trace=openat,read,write,lseek,close,unlinkat,getdents64,fcntl,execve \
  "$build/bin/mimetra" "/REPLAY=$work/one.log" /SEED=1 "$fast/r" </dev/null >"$work/f.out" 2>&1 ||
  { cat "$work/f.out"; exit 1; }
verdict=0
python3 "$root/speed/mimetra/replay_fidelity.py" "$work/one.log" "$work/trace" || verdict=1

echo
echo "Overhead on tmpfs: MIMETRA's timed run against the bare loop, $rounds rounds"
run_mimetra() {
  rm -f "$work/m.json"
  "${pin[@]}" "$build/bin/mimetra" "/REPLAY=$log" /SEED=1 "/JSON=$work/m.json" "$fast/r" </dev/null \
    >"$work/m.out" 2>&1 || { cat "$work/m.out"; exit 1; }
  python3 -c '
import json, sys
run = json.load(open(sys.argv[1]))
assert run["complete"], run
print(int(run["sequences"][0]["replay"]["calls"]["all"]["total_us"]))' "$work/m.json"
}
ratios=()
for round in $(seq 1 "$rounds"); do
  # Each goes first in every other round: the run after another finds the memory the
  # first freed, which shows in its time.
  if [ $((round % 2)) = 1 ]; then
    m=$(run_mimetra)
    l=$("${pin[@]}" "$build/bin/replay_loop" "$log" "$fast/r" 1)
  else
    l=$("${pin[@]}" "$build/bin/replay_loop" "$log" "$fast/r" 1)
    m=$(run_mimetra)
  fi
  ratios+=("$(awk -v a="$m" -v b="$l" 'BEGIN { printf "%.4f", a / b }')")
  echo "round $round: MIMETRA $m us, loop $l us, ratio ${ratios[-1]}"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n "$(( (${#ratios[@]} + 1) / 2 ))p")
awk -v r="$median" 'BEGIN { printf "median ratio %.3f (target at most 1.20): %s\n", r, r <= 1.2 ? "met" : "missed";
  exit r <= 1.2 ? 0 : 1 }' || verdict=1
exit $verdict
