#!/usr/bin/env bash
# Builds every libFuzzer target with clang, ASan and UBSan in build-fuzz, runs each for
# a bounded time from a scratch copy of its seed corpus (fuzz/corpus/<name>/), and fails
# on any crash, hang, leak or sanitizer report. Ends with "N passed, N failed".
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_JOBS     targets run at once (default: the number of processors)
#   FUZZ_TARGETS  space-separated subset of targets to run (default: all)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
build="$root/build-fuzz"

for tool in clang clang++; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz.sh: $tool not found (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

if ! configure_log=$(CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSUITE_FUZZ=ON -DSUITE_SANITIZE=ON -DSUITE_TESTS=OFF 2>&1); then
  echo "$configure_log" >&2
  exit 1
fi
listing="$build/fuzz/fuzz_targets.txt"
mapfile -t targets < <(grep -v '^$' "$listing")
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets in $listing" >&2
  echo "0 passed, 0 failed"
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Each target is built on its own, so one that does not build is counted as failed
# (never run from a stale binary) while the others still run.
for name in "${targets[@]}"; do
  mkdir -p "$scratch/$name"
  if ! cmake --build "$build" --target "$name" -j "$(nproc)" >"$scratch/$name/build.log" 2>&1; then
    cp "$scratch/$name/build.log" "$scratch/$name/log"
    echo 127 >"$scratch/$name/status"
  fi
done
artifacts="$build/artifacts"
mkdir -p "$artifacts"

# The seeds of target foo_fuzz are in fuzz/corpus/foo/ (or fuzz/corpus/foo_fuzz/).
seed_dir() {
  local name=$1 stem=${1%_fuzz}
  if [ -d "fuzz/corpus/$stem" ]; then
    echo "fuzz/corpus/$stem"
  elif [ -d "fuzz/corpus/$name" ]; then
    echo "fuzz/corpus/$name"
  fi
}

run_one() {
  local name=$1 work="$scratch/$1" seeds
  mkdir -p "$work/corpus" "$artifacts/$name"
  seeds=$(seed_dir "$name")
  [ -n "$seeds" ] && cp -R "$seeds/." "$work/corpus/"
  local status=0
  (cd "$work" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/bin/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/$name/" -print_final_stats=1 "$work/corpus" \
    >"$work/log" 2>&1) || status=$?
  # A sanitizer that only printed (no abort) still fails the run.
  if [ $status -eq 0 ] && grep -qE '^(==[0-9]+==ERROR|SUMMARY: |.*runtime error: )' "$work/log"; then
    status=99
  fi
  echo "$status" >"$work/status"
}

running=0
for name in "${targets[@]}"; do
  [ -f "$scratch/$name/status" ] && continue
  echo "fuzzing $name for ${seconds}s"
  run_one "$name" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

passed=0
failed=0
for name in "${targets[@]}"; do
  status=$(cat "$scratch/$name/status" 2>/dev/null || echo 1)
  if [ "$status" = 0 ]; then
    runs=$(grep -oE '^Done [0-9]+ runs' "$scratch/$name/log" | tail -n 1)
    echo "PASS $name (${runs:-no run count})"
    passed=$((passed + 1))
  else
    if [ "$status" = 127 ]; then
      echo "FAIL $name (did not build)"
    else
      echo "FAIL $name (status $status); inputs kept in $artifacts/$name/"
    fi
    tail -n 40 "$scratch/$name/log"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
