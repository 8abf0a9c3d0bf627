#!/usr/bin/env bash
# Installs the suite from a built tree as users install it, and fails if anything is
# missing or left behind:
#   1. `cmake --install` under a scratch prefix: exactly the five programs, their
#      compressed man pages, the changelog and the copyright file, and the installed
#      programs run;
#   2. the Debian package `cpack -G DEB` makes: passed by lintian without errors or
#      warnings, installed with dpkg, each program found on the PATH and its man page
#      read with man, then removed, leaving none of its files. The package is removed
#      again whatever fails on the way.
# usage: check-install.sh [BUILD-DIR]   (default build-release; needs root or sudo)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build-release}" && pwd)
programs=(vigilux tallyro mimetra hexora datevar)
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-install.XXXXXX")
package=""
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    $sudo_cmd dpkg -r "$package" >/dev/null || echo "check-install.sh: could not remove $package" >&2
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "check-install.sh: $*" >&2
  exit 1
}

# 1. Under a chosen prefix.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
expected=$( (for p in "${programs[@]}"; do echo "bin/$p"; echo "share/man/man1/$p.1.gz"; done
           echo share/doc/diskstudy/changelog.gz; echo share/doc/diskstudy/copyright) | sort)
actual=$(cd "$prefix" && find . -type f -printf '%P\n' | sort)
[ "$actual" = "$expected" ] || fail "cmake --install put other files than the programs, pages and documents:
$(diff <(echo "$expected") <(echo "$actual"))"
# The installed copy prints what the built one prints about itself.
[ "$("$prefix/bin/tallyro" '/?' </dev/null 2>&1)" = "$("$build/bin/tallyro" '/?' </dev/null 2>&1)" ] ||
  fail "the installed tallyro does not print the built one's usage screen"

# 2. As a Debian package. One check at a time on this machine: the package is system-wide.
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package") >"$scratch/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$scratch/cpack.log")"
deb=$(ls "$scratch"/package/*.deb)
package=$(dpkg-deb -f "$deb" Package)
# lintian says, on standard error, that it should not run as root: only its findings count.
lintian_status=0
findings=$(lintian "$deb" 2>/dev/null) || lintian_status=$?
[ -z "$findings" ] || fail "lintian finds faults in $(basename "$deb"):
$findings"
[ "$lintian_status" = 0 ] || fail "lintian could not check $(basename "$deb") (status $lintian_status)"
exec 9>"${TMPDIR:-/tmp}/check-install.lock"
flock 9
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
  fail "$package is already installed on this machine; remove it first (dpkg -r $package)"
fi
installed=1
$sudo_cmd dpkg -i "$deb" >/dev/null
for p in "${programs[@]}"; do
  [ "$(command -v "$p")" = "/usr/bin/$p" ] || fail "$p is not /usr/bin/$p after dpkg -i"
  page=$(man -w "$p") || fail "man finds no page for $p"
  [ "$page" = "/usr/share/man/man1/$p.1.gz" ] || fail "man $p reads $page, not the package's page"
  rendered=$(MANWIDTH=80 man -P cat "$p" 2>/dev/null) || fail "man $p fails"
  grep -q "^NAME" <<<"$rendered" || fail "man $p shows no NAME section"
done
$sudo_cmd dpkg -r "$package" >/dev/null
installed=0
dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" &&
  fail "$package is still installed after dpkg -r"
for p in "${programs[@]}"; do
  [ ! -e "/usr/bin/$p" ] && [ ! -e "/usr/share/man/man1/$p.1.gz" ] || fail "dpkg -r left $p behind"
done
[ ! -e /usr/share/doc/diskstudy ] || fail "dpkg -r left /usr/share/doc/diskstudy behind"
echo "check-install.sh: $(basename "$deb") passes lintian, installs, its man pages read, and it removes cleanly"
