#!/usr/bin/env bash
# The same file-heavy workload uncaptured, under VIGILUX (one-command form), and under
# strace -f with and without --seccomp-bpf tracing the same calls, in one run; prints
# each one's time and slowdown against the uncaptured run.
# usage: speed/capture/run.sh [BUILD_DIR] [PROCS] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
procs=${2:-4}
rounds=${3:-500}
cmake --build "$build" --target vigilux capture_workload hexora >/dev/null
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
load=("$build/bin/capture_workload" "$work/files" "$procs" "$rounds")
# The calls VIGILUX stops on, for strace to trace the same ones.
calls=open,openat,openat2,creat,read,readv,pread64,preadv,preadv2,write,writev,pwrite64,pwritev,pwritev2
calls=$calls,lseek,copy_file_range,sendfile,splice,close,close_range,unlink,unlinkat,execve,execveat
calls=$calls,fcntl,flock,getdents64,dup,dup2,dup3

best() {  # best wall time of 3 runs, in seconds
  local best=""
  for _ in 1 2 3; do
    local start end t
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

"${load[@]}" || { echo "the workload failed" >&2; exit 1; }
t_plain=$(best "${load[@]}")
t_vigilux=$(VIGILUX_CAPTURE=ptrace best "$build/bin/vigilux" "$work/capture.log" -- "${load[@]}")
log_bytes=$(stat -c %s "$work/capture.log")
# The BPF path where it can run here (root, or CAP_BPF with CAP_PERFMON; a kernel with BTF).
t_bpf=""
if VIGILUX_CAPTURE=bpf "$build/bin/vigilux" "$work/bpf-check.log" -- /bin/true >/dev/null 2>"$work/bpf-check.err"; then
  t_bpf=$(VIGILUX_CAPTURE=bpf best "$build/bin/vigilux" "$work/bpf.log" -- "${load[@]}")
  bpf_log_bytes=$(stat -c %s "$work/bpf.log")
else
  bpf_why=$(grep 'VIGILUX: ' "$work/bpf-check.err" | tail -1)
fi
t_strace=$(best strace -f -o /dev/null -e trace=$calls "${load[@]}")
t_seccomp=$(best strace -f --seccomp-bpf -o /dev/null -e trace=$calls "${load[@]}")

printf 'workload: %s processes x %s rounds of create, 16 writes, seek, 16 reads, pread, close, listing, delete\n' "$procs" "$rounds"
printf '%-26s %8.3f s\n' 'uncaptured:' "$t_plain"
rows=("VIGILUX ptrace:$t_vigilux")
[ -n "$t_bpf" ] && rows+=("VIGILUX BPF:$t_bpf")
rows+=("strace -f:$t_strace" "strace -f --seccomp-bpf:$t_seccomp")
for row in "${rows[@]}"; do
  name=${row%%:*}
  t=${row##*:}
  printf '%-26s %8.3f s  slowdown %6.1fx\n' "$name:" "$t" "$(echo "$t / $t_plain" | bc -l)"
done
printf 'capture log: %s bytes over 3 runs\n' "$log_bytes"
if [ -n "$t_bpf" ]; then
  # How many records of each function code: the processes interleave as the scheduler
  # lets them, so the two logs are held against each other kind by kind.
  kinds() { "$build/bin/hexora" "$1" | awk '/^Len:/ {print $7}' | sort | uniq -c; }
  same=different
  [ "$(kinds "$work/capture.log")" = "$(kinds "$work/bpf.log")" ] && same="the same"
  printf 'BPF capture log: %s bytes over 3 runs; %s number of records of each kind as ptrace'"'"'s\n' \
    "$bpf_log_bytes" "$same"
  printf 'BPF slowdown target: at most 2x; measured %.2fx\n' "$(echo "$t_bpf / $t_plain" | bc -l)"
else
  echo "VIGILUX BPF: not run here ($bpf_why)"
fi
best_strace=$(echo "if ($t_strace < $t_seccomp) $t_strace else $t_seccomp" | bc -l)
if [ "$(echo "$t_vigilux <= $best_strace" | bc -l)" = 1 ]; then
  echo "VIGILUX is no slower than strace's best"
else
  printf 'VIGILUX is %.2fx the time of strace'"'"'s best\n' "$(echo "$t_vigilux / $best_strace" | bc -l)"
fi
