#!/bin/sh
# Registers with the real Claude Code command-line tool: runs the
# RealClaudeCliTest cases of the test binary given as $1 with the pinned
# `claude` first on PATH, a scratch HOME, and no network but loopback (the
# tool reaches for the internet on its own).
#
# Exit status 77 means skipped: npm, unshare or ip is missing, the tool could
# not be installed, or network namespaces are not allowed here.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tests=${1:?usage: run.sh path/to/vexa_tests}
skip() { echo "SKIP: $*" >&2; exit 77; }

command -v npm >/dev/null 2>&1 || skip "npm is not installed"
command -v unshare >/dev/null 2>&1 || skip "unshare is not installed"
command -v ip >/dev/null 2>&1 || skip "ip is not installed"
"$here/install.sh" >&2 || skip "could not install the pinned Claude Code CLI"

. "$here/../netns.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexa-claude-cli.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home"

# Inside a loopback-only namespace.
$netns env -i \
  HOME="$scratch/home" \
  TMPDIR="$scratch" \
  PATH="$here/node_modules/.bin:/usr/local/bin:/usr/bin:/bin" \
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 \
  DISABLE_AUTOUPDATER=1 \
  VEXA_REAL_CLAUDE_TEST=1 \
  "$here/../loopback-only.sh" "$tests" --gtest_filter="RealClaudeCliTest.*" >"$scratch/output" 2>&1 || status=$?
cat "$scratch/output"
[ "${status:-0}" -eq 0 ] || exit "$status"
# A filter that matches nothing also exits 0: insist that the case ran and passed.
grep -q '^\[       OK \] RealClaudeCliTest\.' "$scratch/output" || {
  echo "RealClaudeCliTest did not run" >&2
  exit 1
}
