#!/bin/sh
# Signs in with a real browser: runs the RealChromiumLoginTest cases of the
# test binary given as $1 inside a loopback-only network namespace (Chromium
# reaches for the internet on its own), the login's screenshots going to $2.
# Afterwards it ends every Chromium process group the cases started and
# removes their profiles.
#
# Exit status 77 means skipped: chromium, ImageMagick, unshare or ip is
# missing, or network namespaces are not allowed here.
here=$(cd "$(dirname "$0")" && pwd)
set -eu
tests=${1:?usage: run.sh path/to/vexa_tests screenshot-dir}
shots=${2:?usage: run.sh path/to/vexa_tests screenshot-dir}
skip() { echo "SKIP: $*" >&2; exit 77; }

for tool in chromium convert setsid timeout unshare ip; do
  PATH=/usr/bin:/bin command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
. "$here/../netns.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexa-chromium.XXXXXX")
cleanup() {
  # Each browser.sh run leads a process group holding its Chromium; end the
  # ones still there, politely first, then for certain.
  for pidfile in "$scratch"/runs/*/pid; do
    [ -f "$pidfile" ] || continue
    group=$(cat "$pidfile")
    case "$group" in ''|*[!0-9]*) continue ;; esac
    kill -TERM -- "-$group" 2>/dev/null || continue
    tries=0
    while kill -0 -- "-$group" 2>/dev/null && [ "$tries" -lt 50 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    kill -KILL -- "-$group" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$scratch/runs" "$scratch/tmp" "$shots"

# Inside a loopback-only namespace.
$netns env -i \
  PATH=/usr/bin:/bin \
  TMPDIR="$scratch/tmp" \
  HOME="$scratch/tmp" \
  VEXA_REAL_CHROMIUM_TEST=1 \
  VEXA_CHROMIUM_RUN_DIR="$scratch/runs" \
  VEXA_SCREENSHOT_DIR="$shots" \
  "$here/../loopback-only.sh" "$tests" --gtest_filter="RealChromiumLoginTest.*" >"$scratch/output" 2>&1 || status=$?
cat "$scratch/output"
[ "${status:-0}" -eq 0 ] || exit "$status"
# A filter that matches nothing also exits 0: insist that the cases ran and passed.
grep -q '^\[       OK \] RealChromiumLoginTest\.ApprovesAndSavesCredentials' "$scratch/output" &&
  grep -q '^\[       OK \] RealChromiumLoginTest\.ResultPagesInBothSchemes' "$scratch/output" || {
  echo "RealChromiumLoginTest did not run" >&2
  exit 1
}
echo "screenshots: $shots"
