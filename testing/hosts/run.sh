#!/bin/sh
# Runs real assistant hosts (Gemini CLI and Codex CLI, pinned in
# package-lock.json) against the built vexa-mcp and the local backend:
# installs them (install.sh), then runs hosts_test.mjs inside a loopback-only
# network namespace with scratch homes, so that nothing the hosts try reaches
# past 127.0.0.1.
#
# Usage: run.sh <vexa-mcp> <vexa-local-backend>
# VEXA_HOSTS_LEAVE_OUT names cases to leave out, one a line (hosts_test.mjs).
# Exit status 77 means skipped: network namespaces are not available here.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
vexa_mcp=$(realpath -e "${1:?usage: run.sh <vexa-mcp> <vexa-local-backend>}")
local_backend=$(realpath -e "${2:?usage: run.sh <vexa-mcp> <vexa-local-backend>}")
skip() { echo "SKIP: $*" >&2; exit 77; }

for tool in node npm; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed (scripts/install-deps.sh --node)" >&2; exit 1; }
done
command -v unshare >/dev/null 2>&1 || skip "unshare is not installed, so no network namespace"
command -v ip >/dev/null 2>&1 || skip "ip is not installed, so no loopback-only namespace"
. "$here/../netns.sh"
installed=$("$here/install.sh")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexa-hosts.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
# Codex CLI wants its home outside the temporary folder.
mkdir -p "$scratch/tmp" "$scratch/homes"

$netns env -i \
  HOME="$scratch/homes" \
  TMPDIR="$scratch/tmp" \
  VEXA_HOSTS_HOMES="$scratch/homes" \
  VEXA_HOSTS_LEAVE_OUT="${VEXA_HOSTS_LEAVE_OUT:-}" \
  PATH="/usr/local/bin:/usr/bin:/bin" \
  "$here/../loopback-only.sh" node "$here/hosts_test.mjs" "$vexa_mcp" "$local_backend" "$installed"
