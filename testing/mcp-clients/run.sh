#!/usr/bin/env bash
# Runs real MCP clients against vexa-mcp: installs the pinned npm packages with
# `npm ci` into a work directory (once per lock file), then runs clients_test.mjs.
# Exits 77 (skipped) when node or npm is not installed.
#
# Usage: run.sh <vexa-mcp> <vexa-local-backend> <work dir>
set -euo pipefail
vexa_mcp=$(realpath "$1") local_backend=$(realpath "$2") work=$3
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node and npm are needed for the MCP client tests; skipping" >&2
  exit 77
fi

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/clients_test.mjs" "$here/../local-backend.mjs" "$work/"
stamp="$work/node_modules/.installed-lock"
if ! cmp -s "$here/package-lock.json" "$stamp" 2>/dev/null; then
  (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$stamp"
fi
cd "$work"
exec node clients_test.mjs "$vexa_mcp" "$local_backend"
