#!/usr/bin/env bash
# Checks that each man page holds its program's usage screen, line for line, and that
# groff renders it without complaint.
set -euo pipefail
man_dir=$1 bin=$2
fail=0
check() {  # NAME USAGE-ARGUMENT...
  local name=$1
  shift
  local page=$man_dir/$name.1
  [ -f "$page" ] || { echo "missing $page"; fail=1; return; }
  local rendered
  rendered=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || true
  if [ -n "$rendered" ]; then echo "$name.1: groff: $rendered"; fail=1; fi
  while IFS= read -r line; do
    line=${line%$'\r'}
    line=$(printf '%s' "$line" | sed 's/\[MORE\][^\r]*\r//')
    [ -z "${line// /}" ] && continue
    local escaped
    escaped=$(printf '%s' "$line" | sed -e 's/\\/\\e/g' -e 's/^\./\\\&./')
    if ! grep -qxF -- "$escaped" "$page"; then
      echo "$name.1 lacks the line: $line"
      fail=1
    fi
  done < <("$bin/$name" "$@" </dev/null 2>&1 || true)
}
check vigilux
check tallyro '/?'
check mimetra '/?'
check hexora '--help'
check datevar '--help'
if [ "$fail" -ne 0 ]; then exit 1; fi
echo "man pages: 5 passed, 0 failed"
