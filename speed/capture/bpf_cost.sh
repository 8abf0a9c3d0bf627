#!/usr/bin/env bash
# What the BPF capture costs, beside ptrace and strace -f in the same run, on the load of
# many small reads of a file opened once (capture_workload --reads):
#   - the traced program's own time and the whole one-command run, each against the
#     program uncaptured;
#   - an uncaptured program's time while a capture of something else is loaded (the
#     programs run for every system call of the machine);
#   - the fixed cost: `true`, `sleep 0.01` and `sleep 0.3` under each path.
# usage: speed/capture/bpf_cost.sh [BUILD_DIR] [ROUNDS]   (root, for the BPF path)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-2000}
cmake --build "$build" --target vigilux capture_workload >/dev/null
command -v strace >/dev/null || { echo "strace is not installed (scripts/install-deps.sh --speed)" >&2; exit 1; }
work=$(mktemp -d)
trap 'jobs -p | xargs -r kill 2>/dev/null; rm -rf "$work"' EXIT
load=("$build/bin/capture_workload" --reads "$work/files" "$rounds")
vigilux=("$build/bin/vigilux" "$work/x.log" --)

# Best of 3: "WALL OWN" in seconds (OWN is what the workload says of its rounds).
best() {
  local best="" own=""
  for _ in 1 2 3; do
    rm -f "$work/x.log"
    local start end t said
    start=$(date +%s.%N)
    said=$("$@" 2>/dev/null | sed -n 's/^own time \([0-9.]*\) s$/\1/p')
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; own=${said:-0}; fi
  done
  echo "$best $own"
}
ratio() { echo "$1 / $2" | bc -l; }

read -r plain plain_own < <(best "${load[@]}")
read -r bpf bpf_own < <(VIGILUX_CAPTURE=bpf best "${vigilux[@]}" "${load[@]}")
read -r ptr ptr_own < <(VIGILUX_CAPTURE=ptrace best "${vigilux[@]}" "${load[@]}")
read -r st st_own < <(best strace -f -o /dev/null -e trace=open,openat,read,lseek,close,getdents64 "${load[@]}")

printf 'load: %s rounds of open, 128 reads of 512 bytes, 3 seeks and reads, close, listing\n' "$rounds"
printf '%-22s %9s %9s %9s %9s\n' "" "whole s" "x" "own s" "x"
row() { printf '%-22s %9.3f %9.2f %9.3f %9.2f\n' "$1" "$2" "$(ratio "$2" "$plain")" "$3" "$(ratio "$3" "$plain_own")"; }
row "uncaptured" "$plain" "$plain_own"
row "VIGILUX BPF" "$bpf" "$bpf_own"
row "VIGILUX ptrace" "$ptr" "$ptr_own"
row "strace -f" "$st" "$st_own"

# An uncaptured program beside a capture of something else.
VIGILUX_CAPTURE=bpf "$build/bin/vigilux" "$work/idle.log" -- sleep 120 >/dev/null 2>&1 &
sleep 1
read -r beside beside_own < <(best "${load[@]}")
kill %1 2>/dev/null || true
calls=$(( rounds * 140 ))
printf 'uncaptured beside a BPF capture: %.3f s own (%.2fx), about %.3f us more per call\n' "$beside_own" \
  "$(ratio "$beside_own" "$plain_own")" "$(echo "($beside_own - $plain_own) * 1000000 / $calls" | bc -l)"

# The fixed cost. Each run waits 0.6 s first: a run's programs stay attached for a
# quarter of a second after it has ended, and a BPF capture that starts within about
# 0.2 s of the moment the last programs leave the system-call tracepoints waits in the
# kernel (100-160 ms seen) for them to be safe to use again, a cost of captures that
# follow one another at that distance, not of one.
fixed() {  # best of 5, in milliseconds
  local best=""
  for _ in 1 2 3 4 5; do
    rm -f "$work/x.log"
    sleep 0.6
    local s e t
    s=$(date +%s%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s%N)
    t=$(( (e - s) / 1000000 ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}
printf '%-22s %10s %12s %12s\n' "fixed cost (ms)" "true" "sleep 0.01" "sleep 0.3"
for path in uncaptured bpf ptrace; do
  if [ "$path" = uncaptured ]; then
    printf '%-22s %10s %12s %12s\n' "$path" "$(fixed true)" "$(fixed sleep 0.01)" "$(fixed sleep 0.3)"
  else
    printf '%-22s %10s %12s %12s\n' "VIGILUX $path" "$(VIGILUX_CAPTURE=$path fixed "${vigilux[@]}" true)" \
      "$(VIGILUX_CAPTURE=$path fixed "${vigilux[@]}" sleep 0.01)" \
      "$(VIGILUX_CAPTURE=$path fixed "${vigilux[@]}" sleep 0.3)"
  fi
done
