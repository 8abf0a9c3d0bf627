#!/usr/bin/env bash
# Writes a man page for one of the suite's programs from the texts the program itself
# prints (its usage screen), with the hand-written overview doc/NAME.intro before it.
# usage: make-man.sh NAME PROGRAM OUT [USAGE-ARGUMENT]
set -euo pipefail
name=$1 program=$2 out=$3 usage_arg=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
upper=$(printf '%s' "$name" | tr a-z A-Z)

# The usage screen as a user sees it: banner and usage on both streams, the [MORE]
# prompt (answered by the end of input) taken out.
if [ -n "$usage_arg" ]; then
  usage=$("$program" "$usage_arg" </dev/null 2>&1 || true)
else
  usage=$("$program" </dev/null 2>&1 || true)
fi
usage=$(printf '%s\n' "$usage" | sed -e 's/\[MORE\][^\r]*\r//' -e 's/\r//g')

roff_escape() { sed -e 's/\\/\\e/g' -e 's/^\./\\\&./' -e "s/^'/\\\\\&'/"; }

mkdir -p "$(dirname "$out")"
{
  printf '.TH %s 1 "%s" "%s" "User Commands"\n' "$upper" "$(date -u +%Y-%m-%d -r "$program")" "$upper"
  printf '.SH NAME\n%s \\- %s\n' "$name" "$(head -n 1 "$here/$name.intro")"
  tail -n +2 "$here/$name.intro"
  printf '.SH USAGE SCREEN\nWhat \\fB%s\\fP prints about itself:\n.PP\n.nf\n' "$name"
  printf '%s\n' "$usage" | roff_escape
  printf '.fi\n'
} >"$out"
