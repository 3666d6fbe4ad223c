#!/usr/bin/env bash
# Installs what is needed, builds vexa-mcp and a local VEXA backend, and shows
# the MCP server at work: an MCP client session (initialize, tools/list, one
# tools/call) against the local backend, printed message by message.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
curl_prefix="$(scripts/curl-static.sh)"
cmake -S . -B build -G Ninja -DVEXA_CURL_PREFIX="$curl_prefix" >/dev/null
ninja -C build vexa-mcp vexa-local-backend >/dev/null

work=$(mktemp -d)
backend_pid=""
cleanup() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The local backend picks a free port on 127.0.0.1 and prints where it listens.
. scripts/local-backend.sh
start_local_backend

bold=$(tput bold 2>/dev/null || true); plain=$(tput sgr0 2>/dev/null || true)
echo "${bold}Local VEXA backend:${plain} $url"
echo "${bold}Starting:${plain} VEXA_API_URL=$url VEXA_API_KEY=demo-key vexa-mcp serve"
echo

coproc SERVER { VEXA_API_URL="$url" VEXA_API_KEY=demo-key VEXA_CONFIG_DIR="$work/config" \
  ./build/vexa-mcp serve 2>"$work/server.log"; }

exchange() {
  local request=$1
  echo "${bold}client → vexa-mcp${plain}"
  jq -C . <<<"$request"
  printf '%s\n' "$request" >&"${SERVER[1]}"
  local reply
  if ! IFS= read -r -t 15 reply <&"${SERVER[0]}"; then
    echo "no answer from vexa-mcp" >&2; exit 1
  fi
  echo "${bold}vexa-mcp → client${plain}"
  # awk reads to the end where head would stop early: under pipefail, jq and
  # cut killed by SIGPIPE would end the demo after a long reply.
  jq -C . <<<"$reply" | cut -c1-160 | awk 'NR <= 40; NR == 41 { print "…" }'
  echo
}

exchange '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"demo","version":"1"}}}'
printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}' >&"${SERVER[1]}"
exchange '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
exchange '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_projects","arguments":{}}}'

exec {SERVER[1]}>&-
wait "$SERVER_PID" || true
echo "${bold}vexa-mcp's log (standard error):${plain}"
cat "$work/server.log"
