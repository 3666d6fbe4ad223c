#!/usr/bin/env bash
# Builds the Linux aarch64 program and its tests with Debian's aarch64 GCC 12
# and runs them under qemu-user on this x86-64 machine (user-mode emulation:
# the aarch64 code runs on the build machine's kernel; nothing here runs on
# ARM hardware):
#   1. ctest in build-aarch64/: the whole GoogleTest suite and the
#      whole-program checks (the MCP SDK client and Inspector, Claude Code,
#      Gemini CLI, Codex CLI and Chromium). ctest starts the test binary under
#      qemu-aarch64 (the toolchain file's CMAKE_CROSSCOMPILING_EMULATOR), the
#      tests' process runner starts vexa-mcp the same way, and the scripts
#      get small ones that do (build-aarch64/emulated/); the local backend,
#      the hosts and the browser are programs of this machine. The cases
#      listed below are left out, with the reason each cannot work here;
#   2. vexa-mcp driven as a user would against the local backend (built for
#      this machine, on 127.0.0.1): version, an MCP session over pipes, login
#      with an API key on standard input (the browser opener and
#      registration through stand-in xdg-open, claude, gemini and codex),
#      status and logout.
# This machine has no binfmt_misc handler for aarch64, so every aarch64
# program is started with the emulator in front; the program itself knows
# nothing of it.
#   scripts/test-aarch64.sh          install, build and test (as root, or with sudo)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
log() { echo "test-aarch64: $*" >&2; }

# Whole-program checks that cannot pass under qemu-user, and why.
HOSTS_LEFT_OUT=(
  # Gemini CLI starts the server that `vexa-mcp login` registered by the path
  # the program found for itself, the aarch64 program, which this machine can
  # start only with the emulator in front. The hosts' own start of the server
  # (through the emulator) is covered by the other cases, and the
  # registration commands by HostsTest and by the login check below.
  'vexa-mcp login registers with Gemini CLI and Codex CLI'
)
# GoogleTest cases that cannot pass under qemu-user, and why.
#   The select() poller (the macOS one, which the Linux build tests too) with a
#   descriptor past 1023: qemu-user copies the program's descriptor sets into
#   fixed-size ones of its own and aborts on a descriptor past FD_SETSIZE,
#   where the kernel (and macOS) take sets of any size. The native x86-64 run
#   covers the case.
TESTS_LEFT_OUT='^select\.PollerTest\.AHandleNumberedPastAThousandIsWaitedOn$'

started=$(date +%s)
# Node.js and Chromium for the whole-program checks, as scripts/test.sh.
scripts/install-deps.sh --node --browser
prefix="$(scripts/cross-deps.sh linux-aarch64)"
deps_done=$(date +%s)
log "dependencies ready in $((deps_done - started))s ($prefix)"
# The local backend the checks talk to runs on this machine.
cmake -S . -B build -G Ninja -DVEXA_BUILD_TESTS=ON >/dev/null
ninja -C build vexa-local-backend
cmake -S . -B build-aarch64 -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DVEXA_CROSS_DEPS="$prefix" \
  -DVEXA_BUILD_TESTS=ON -DVEXA_LOCAL_BACKEND="$root/build/vexa-local-backend" >/dev/null
ninja -C build-aarch64 -j2 vexa-mcp vexa_tests vexa_select_poller_tests
built=$(date +%s)
log "built in $((built - deps_done))s"
emulator=(qemu-aarch64-static)

echo "== ctest under qemu-aarch64"
(
  cd build-aarch64
  VEXA_HOSTS_LEAVE_OUT="$(printf '%s\n' "${HOSTS_LEFT_OUT[@]}")" \
    ctest --output-on-failure --timeout 300 -j2 -E "$TESTS_LEFT_OUT"
)
tested=$(date +%s)
log "ctest in $((tested - built))s"

echo "== vexa-mcp (aarch64) against the local backend"
work="$(mktemp -d)"
backend_pid=""
serve_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
. scripts/checks.sh

. scripts/local-backend.sh
start_local_backend

# The program sits in a directory whose name a shell would split.
appdir="$work/Vexa Tools (arm64)"
mkdir -p "$appdir" "$work/bin" "$work/home" "$work/config"
cp build-aarch64/vexa-mcp "$appdir/"
exe="$appdir/vexa-mcp"
arm() { "${emulator[@]}" "$exe" "$@"; }
export HOME="$work/home" VEXA_API_URL="$url" VEXA_CONFIG_DIR="$work/config"
unset VEXA_API_KEY BROWSER

check "the program is an aarch64 executable" \
  bash -c "aarch64-linux-gnu-readelf -h '$exe' | grep -q 'Machine: *AArch64'"
check "version prints the project's version" \
  test "$(arm version)" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-aarch64/CMakeCache.txt)"

# serve: one MCP session over a pipe held open until the last answer is in.
mkfifo "$work/serve.in"
VEXA_API_KEY=demo-key timeout 60 "${emulator[@]}" "$exe" serve <"$work/serve.in" >"$work/serve.out" \
  2>"$work/serve.err" &
serve_pid=$!
exec 3>"$work/serve.in"
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"aarch64-check","version":"1"}}}' >&3
printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}' >&3
printf '%s\n' '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' >&3
printf '%s\n' '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_projects","arguments":{}}}' >&3
eventually 30 jq -e -s 'map(select(.id == 3)) | length == 1' "$work/serve.out" || true
exec 3>&-
serve_rc=0
wait "$serve_pid" || serve_rc=$?
serve_pid=""
check "serve answers initialize in the revision asked for" \
  jq -e -s 'map(select(.id == 1)) | .[0].result.protocolVersion == "2025-06-18"' "$work/serve.out"
check "serve lists the backend's tools" \
  jq -e -s 'map(select(.id == 2)) | .[0].result.tools | map(.name) | index("list_projects")' "$work/serve.out"
check "serve forwards a tool call" \
  jq -e -s 'map(select(.id == 3)) | .[0].result | (.isError != true) and (.content | length > 0)' "$work/serve.out"
check "serve writes protocol messages only to standard output" jq -e -s 'all(.jsonrpc == "2.0")' "$work/serve.out"
check "serve logs to standard error" grep -q 'ready on stdio' "$work/serve.err"
check "serve ends with status 0 at the end of its input (status $serve_rc)" test "$serve_rc" -eq 0

# Stand-ins record what they were asked: the browser opener the page it was
# given, each host's command line one argument a line.
cat >"$work/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$work/browser.log"
SH
for host in claude gemini codex; do
  # Not registered yet: "mcp get vexa" fails, "mcp list" lists nothing.
  cat >"$work/bin/$host" <<SH
#!/bin/sh
case "\$2" in get) exit 1 ;; list) exit 0 ;; esac
printf '%s\n' "\$@" >"$work/$host.args"
SH
done
chmod +x "$work/bin/"*
login_rc=0
PATH="$work/bin:$PATH" timeout 120 "${emulator[@]}" "$exe" login --api-key <<<"demo-key" \
  >"$work/login.out" 2>"$work/login.err" || login_rc=$?
check "login --api-key exits 0 (exit status $login_rc)" test "$login_rc" -eq 0
check "login confirms the key" grep -q '✓' "$work/login.out"
check "login saved the credentials" jq -e --arg url "$url" \
  '.method == "api_key" and .apiKey == "demo-key" and .apiUrl == $url' "$work/config/credentials.json"
check "the credentials file is the user's alone" test "$(stat -c %a "$work/config/credentials.json")" = 600
check "login opened the API-key page" eventually 30 grep -q "^$url" "$work/browser.log"
check "login registered with Claude Code" grep -q 'Connected to Claude Code' "$work/login.out"
check "  by the program's own path" diff <(printf '%s\n' mcp add vexa -s user -- "$exe" serve) "$work/claude.args"
check "login registered with Gemini CLI" grep -q 'Connected to Gemini CLI' "$work/login.out"
check "  by the program's own path" diff <(printf '%s\n' mcp add -s user vexa "$exe" serve) "$work/gemini.args"
check "login registered with Codex CLI" grep -q 'Connected to Codex CLI' "$work/login.out"
check "  by the program's own path" diff <(printf '%s\n' mcp add vexa -- "$exe" serve) "$work/codex.args"

status_rc=0
arm status >"$work/status.out" 2>&1 || status_rc=$?
check "status exits 0 and connects (exit status $status_rc)" \
  bash -c "[ $status_rc -eq 0 ] && grep -q 'Connected. 5 tool(s) available' '$work/status.out'"
arm logout >"$work/logout.out" 2>&1 || true
check "logout removes the credentials" \
  bash -c "grep -q 'Removed' '$work/logout.out' && ! test -e '$work/config/credentials.json'"
status2_rc=0
arm status >"$work/status2.out" 2>&1 || status2_rc=$?
check "status after logout exits 1" test "$status2_rc" -eq 1

if [ "$fail" -ne 0 ]; then
  for f in serve.out serve.err login.out login.err browser.log status.out logout.out status2.out \
    claude.args gemini.args codex.args; do
    echo "--- $f"; cat "$work/$f" 2>/dev/null || true
  done
  log "FAILED"
  exit 1
fi
log "all passed in $(($(date +%s) - started))s (dependencies $((deps_done - started))s, build $((built - deps_done))s, ctest $((tested - built))s)"
