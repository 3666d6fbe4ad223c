#!/bin/sh
# Installs the pinned assistant hosts (package-lock.json here: Gemini CLI, and
# Codex CLI with its native binary for this platform) into a cache folder of
# their own, one per lock file, and prints that folder. Needs npm and the npm
# registry: run it outside any network namespace. Install scripts are not run;
# neither host needs them (they only build optional native add-ons).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
lock=$(sha256sum "$here/package-lock.json" | cut -c1-16)
dir="${XDG_CACHE_HOME:-$HOME/.cache}/vexa-mcp/hosts/$lock"
if [ ! -x "$dir/node_modules/.bin/gemini" ] || [ ! -x "$dir/node_modules/.bin/codex" ] ||
  [ ! -f "$dir/node_modules/.installed" ]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$here/package.json" "$here/package-lock.json" "$dir/"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) >&2
  touch "$dir/node_modules/.installed"
fi
echo "$dir"
