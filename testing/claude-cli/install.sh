#!/bin/sh
# Installs the pinned Claude Code command-line tool (package-lock.json) into
# node_modules here. Needs npm and the npm registry; run it outside any
# network namespace. Idempotent.
set -eu
cd "$(dirname "$0")"
if [ -x node_modules/.bin/claude ] && node_modules/.bin/claude --version >/dev/null 2>&1; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
