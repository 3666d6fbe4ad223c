#!/usr/bin/env bash
# Builds the Windows x86-64 program and its tests with MinGW-w64 and runs them
# under Wine:
#   1. the GoogleTest suite (vexa_tests.exe), minus the tests listed in
#      WINE_EXCLUDED below with the reason each cannot work under Wine;
#   2. whole-program checks of vexa-mcp.exe against the local backend (built
#      for Linux, on 127.0.0.1): serve over pipes, login with an API key on
#      standard input (the browser opener is captured through a fake xdg-open,
#      which Wine's rundll32 url.dll,FileProtocolHandler ends up calling),
#      registration through claude.cmd, gemini.cmd and codex.cmd batch files,
#      status and logout;
#   3. vexa-mcp.exe behind the Windows proxy settings, which Wine keeps in its
#      registry as Windows does: a manual proxy, its bypass list and an
#      automatic configuration script, a proxy that asks for credentials, and
#      the environment's proxy taking precedence (the proxy and its TLS front
#      are vexa-local-proxy, built for Linux, on 127.0.0.1).
# Everything run under Wine happens inside a loopback-only network namespace,
# with a fresh WINEPREFIX per run, WINEDEBUG=-all, one persistent wineserver
# and a warm-up started before any test reads pipes; the wineserver is ended
# at the end.
#   scripts/test-windows.sh          install, build and test (as root, or with sudo)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Tests that cannot pass under Wine, and why. Each is covered on Linux, and
# the Windows behaviour they stand for is covered by the whole-program checks
# below or described in the README's Windows section.
WINE_EXCLUDED=(
  # Pipes and files in the event loop's poller: Windows waits on sockets
  # only, and its input reaches the loop through the input pump's thread,
  # which the server tests (on pipes) and the whole-program checks cover.
  'PollerTest.*'
  # Schannel reads the Windows certificate store; there is no bundle to find.
  'TrustTest.*'
  # SSL_CERT_FILE does not apply on Windows either, for the same reason.
  'FailureTest.AnUnreadableCertificateFileIsNamed'
  # Wine's Schannel does not check a server's certificate against the store:
  # it accepts every one (expired, for another name, from an unknown
  # authority alike). What Schannel reports on Windows is turned into words
  # by FailureTextTest, which runs here; the live checks run on Linux.
  'FailureTest.CertificateFailuresSayWhatIsWrong'
  'NetworkPathTest.StatusSaysWhatIsWrongWithTheCertificate'
  # Environment names are not case-sensitive on Windows: https_proxy and
  # HTTPS_PROXY are one variable, so neither can come first.
  'ProxyForTest.LowerCaseNamesComeFirst'
  # Stand-in programs written as "#!/bin/sh" scripts (claude, stty, a browser)
  # on a POSIX-style PATH; Windows cannot run shell scripts. The claude.cmd
  # and xdg-open checks below cover registration and the browser opener on
  # Windows, CmdlineTest the batch-file quoting.
  'RegisterWithClaudeTest.OutcomesOfTheGetAndAddCommands'
  'RegisterWithClaudeTest.CancellingTheCommandEndsTheRegistration'
  'HostsTest.GeminiAndCodexOutcomes'
  'HostsTest.HostsNotOnThePathAreSkippedQuietlyButClaudeCodeGivesItsHint'
  'HostsTest.ACheckThatRunsOutOfTimeStillLeavesTheAddItsTime'
  'OpenBrowserTest.StartsTheHandlerWithoutWaitingForIt'
  'AccountTest.ApiKeyLoginSavesVerifiedKey'
  'AccountTest.BrowserLoginEndToEnd'
  'AccountTest.BrowserLoginDeclined'
  'AccountTest.ApiKeyLoginPrintsARegistrationCommandThatRunsWhenPasted'
  # Runs the POSIX shells that the line it quotes is meant for; the check of
  # the printed registration command below runs cmd.exe's line instead.
  'CmdlineTest.POSIXShellLinesReadBackAsWritten'
  # Echo through the stty program; Windows switches it with the console API,
  # which needs a real console (see the README's Windows section).
  'SttyTest.*'
  'ReadSecretTest.EchoIsOffWhileReadingAndRestoredToTheSavedState'
  # Expects the POSIX handlers ($BROWSER, xdg-open); Windows always uses
  # rundll32 url.dll,FileProtocolHandler, checked below through Wine.
  'BrowserCommandTest.ChoosesTheHandler'
  # Assert POSIX mode bits 0700/0600; Windows protects these files with an
  # access list instead, which std::filesystem::permissions does not show.
  'Credentials.WriteThenReadRoundTrips'
  'Credentials.WriteReplacesWholeFileAndTightensMode'
  'Credentials.FileOthersCanReadIsMadePrivate'
  'CacheTest.WriteThenReadRoundTripsAndLaysOutTheEnvelope'
  # Reads the access list back. Wine accepts SetNamedSecurityInfoW and
  # CreateFileW's security attributes but keeps nothing: it reports a list
  # derived from the Unix mode bits (see the README's manual check).
  'FilesTest.WriteFileAtomicLeavesOnlyTheOwnerWithAccess'
  'FileLockTest.LockFileIsOwnerOnly'
  # For the same reason every credentials file reads as open to others under
  # Wine, and each read warns that it was made private: these compare the
  # whole log or standard error and would see that warning on every read.
  'Credentials.ReadToleratesEveryProblem'
  'Credentials.ReadRefusesWhatCannotBeOurs'
  'AccountTest.StatusShowsAddressesWithoutPasswords'
  'AccountTest.StatusForeignFileWithoutKeyIsWrongBackend'
  'AccountTest.StatusReportsBackendRefusalAndOutage'
  'AccountTest.StatusAndLogoutWithDamagedCredentialsFiles'
  # Its watcher thread reads the credentials file every millisecond while the
  # test replaces it; under Wine that replace fails (the first write, made
  # before the watcher starts, succeeds). The program's own readers open the
  # file with FILE_SHARE_DELETE, which lets Windows replace it; the lock and
  # the refreshes themselves are covered by FileLockTest and
  # StoredBearerProvider under Wine.
  'SharedSignInTest.ConcurrentRefreshesAskTheTokenEndpointOncePerExpiry'
  # The HTTP/2 backend these talk to is Node (testing/h2_backend.mjs), a Linux
  # program the Windows test binary cannot start, and Schannel trusts the
  # Windows certificate store rather than the test CA in SSL_CERT_FILE.
  # Linux runs them; the Windows build links the same libcurl with nghttp2.
  'ServeH2Test.*'
  # A dead path needs the fault relay's black hole, a Linux socket filter
  # (testing/black_hole_linux.cpp); under Wine it would only skip. The Windows
  # bound on unacknowledged data (TCP_MAXRT) is set but not exercised here.
  'ServeNetworkTest.CallsOnADeadPathAreAnsweredWithinSecondsAndNeverRunTwice'
)

if [ "${1:-}" != "--inside" ]; then
  started=$(date +%s)
  prefix="$(scripts/windows-deps.sh)"
  deps_done=$(date +%s)
  echo "test-windows: dependencies ready in $((deps_done - started))s ($prefix)" >&2
  # The local backend the whole-program checks talk to runs on Linux.
  cmake -S . -B build -G Ninja -DVEXA_BUILD_TESTS=ON >/dev/null
  ninja -C build vexa-local-backend vexa-local-proxy
  cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVEXA_WINDOWS_DEPS="$prefix" \
    -DVEXA_BUILD_TESTS=ON >/dev/null
  ninja -C build-windows -j2 vexa-mcp vexa_tests
  echo "test-windows: built in $(($(date +%s) - deps_done))s" >&2
  if ! unshare -n true 2>/dev/null; then
    echo "test-windows: cannot create a network namespace (unshare -n); Wine runs only inside one" >&2
    exit 1
  fi
  unshare -n sh testing/loopback-only.sh "$0" --inside
  echo "test-windows: done in $(($(date +%s) - started))s" >&2
  exit 0
fi

# ---- Inside the loopback-only namespace ----
work="$(mktemp -d)"
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installer prompts; neither is needed.
export WINEDLLOVERRIDES="mscoree,mshtml="
backend_pid=""
proxy_pids=()
cleanup() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true
  for pid in "${proxy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
# A persistent server and one warm-up (which creates the prefix), with their
# stdio away from any pipe a test reads: otherwise a lingering wineserver keeps
# a test's output pipe open.
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1

fail=0
. scripts/checks.sh

echo "== GoogleTest suite under Wine"
filter="-$(IFS=:; echo "${WINE_EXCLUDED[*]}")"
# Output goes to a file, not a pipe (tests that start programs under Wine can
# hang with a pipe there). Wine writes CRLF line ends; the CRs are dropped
# afterwards so the summary lines match.
timeout 1200 wine build-windows/vexa_tests.exe --gtest_filter="$filter" >"$work/gtest.raw" 2>&1 || true
tr -d '\r' <"$work/gtest.raw" >"$work/gtest.log"
grep -E '^\[==========\] [0-9]+ tests|^\[  (PASSED  |SKIPPED |FAILED  )\] [0-9]+ test' "$work/gtest.log" || true
failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_/.]*\)$/\1/p' "$work/gtest.log" | sort -u | paste -sd: -)
if ! grep -q '^\[  PASSED  \]' "$work/gtest.log"; then
  echo "  FAIL the test binary did not finish"
  tail -n 40 "$work/gtest.log"
  fail=1
elif grep -q '^\[  FAILED  \] [0-9]* test' "$work/gtest.log" && [ -z "$failed" ]; then
  echo "  FAIL tests failed but their names could not be read"
  grep -A20 '^\[  FAILED  \] [0-9]* test' "$work/gtest.log" | cat -A | head -n 30
  fail=1
elif [ -n "$failed" ]; then
  grep -B1 -A25 'Failure' "$work/gtest.log" | head -n 200 || true
  # A few tests assert the order in which two threads finish (a response and
  # the bookkeeping after it), which Wine's scheduling changes now and then;
  # a failed test gets one more run, and fails the stage if it fails again.
  echo "  retrying once: $failed"
  if timeout 600 wine build-windows/vexa_tests.exe --gtest_filter="$failed" >"$work/gtest-retry.log" 2>&1 &&
    grep -q '^\[  PASSED  \]' <(tr -d '\r' <"$work/gtest-retry.log"); then
    echo "  passed on retry: $failed"
  else
    tr -d '\r' <"$work/gtest-retry.log" | grep -B1 -A25 'Failure' | head -n 200 || true
    echo "  FAIL failed again: $failed"
    fail=1
  fi
fi

echo "== vexa-mcp.exe against the local backend"
. scripts/local-backend.sh
start_local_backend

win() { winepath -w "$1" 2>/dev/null; }
# The program sits in a directory whose name cmd.exe would misread if it were
# passed to claude.cmd unquoted: spaces, &, ^ and parentheses. A second copy
# sits where the name holds %OS% (a variable every Windows defines), which
# cannot be passed through cmd.exe safely and must be refused.
appdir="$work/Vexa Tools & more (x64) ^caret"
percentdir="$work/100%OS% off"
mkdir -p "$appdir" "$percentdir" "$work/bin" "$work/home" "$work/config"
cp build-windows/vexa-mcp.exe "$appdir/"
cp build-windows/vexa-mcp.exe "$percentdir/"
exe="$appdir/vexa-mcp.exe"
export VEXA_API_URL="$url" VEXA_CONFIG_DIR="$(win "$work/config")" USERPROFILE="$(win "$work/home")"
unset VEXA_API_KEY BROWSER

# serve: one MCP session over pipes.
{
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"wine-check","version":"1"}}}'
  printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  printf '%s\n' '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
  printf '%s\n' '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_projects","arguments":{}}}'
  sleep 3
} | VEXA_API_KEY=demo-key timeout 60 wine "$exe" serve >"$work/serve.out" 2>"$work/serve.err" || true
check "serve answers initialize" jq -e -s 'map(select(.id == 1)) | .[0].result.serverInfo.name' "$work/serve.out"
check "serve lists the backend's tools" jq -e -s 'map(select(.id == 2)) | .[0].result.tools | map(.name) | index("list_projects")' "$work/serve.out"
check "serve forwards a tool call" jq -e -s 'map(select(.id == 3)) | .[0].result.isError != true' "$work/serve.out"
check "serve writes bare \\n line ends (binary stdout)" bash -c "! grep -q \$'\\r' '$work/serve.out'"
check "serve logs to standard error only" grep -q 'ready on stdio' "$work/serve.err"

# A fake xdg-open records the URL the browser would open; a fake claude.cmd
# records the arguments it was given, exactly as its %* saw them.
cat >"$work/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$work/browser.log"
SH
chmod +x "$work/bin/xdg-open"
cat >"$work/bin/claude.cmd" <<'CMD'
@echo off
if "%2"=="get" exit /b 1
echo %*>>"%~dp0claude-calls.txt"
exit /b 0
CMD
# Gemini CLI and Codex CLI as npm installs them on Windows: batch files too.
cat >"$work/bin/gemini.cmd" <<'CMD'
@echo off
if "%2"=="list" exit /b 0
echo %*>>"%~dp0gemini-calls.txt"
exit /b 0
CMD
cat >"$work/bin/codex.cmd" <<'CMD'
@echo off
if "%2"=="get" exit /b 1
echo %*>>"%~dp0codex-calls.txt"
exit /b 0
CMD
# The .cmd files are found on the Windows search path; Wine adds WINEPATH to it.
export WINEPATH="$(win "$work/bin")"
login_rc=0
PATH="$work/bin:$PATH" timeout 120 wine "$exe" login --api-key <<<"demo-key" >"$work/login.out" 2>"$work/login.err" ||
  login_rc=$?
check "login --api-key exits 0 (exit status $login_rc)" test "$login_rc" -eq 0
check "login confirms the key" grep -q '✓' "$work/login.out"
check "login saved the credentials" jq -e --arg url "$url" '.method == "api_key" and .apiKey == "demo-key" and .apiUrl == $url' "$work/config/credentials.json"
# The opener runs detached (rundll32, then Wine's browser bridge, then
# xdg-open), so login may exit before it gets there.
check "the browser opener reached xdg-open with the API-key page" eventually 60 grep -q "$url" "$work/browser.log"
check "login registered with Claude Code" grep -q 'Connected to Claude Code' "$work/login.out"
want="mcp add vexa -s user -- \"$(win "$exe")\" serve"
# echo ends its lines with \r\n.
check "claude.cmd got the program path intact" grep -qxF "$want" <(tr -d '\r' <"$work/bin/claude-calls.txt")
check "login registered with Gemini CLI" grep -q 'Connected to Gemini CLI' "$work/login.out"
check "gemini.cmd got the program path intact" grep -qxF "mcp add -s user vexa \"$(win "$exe")\" serve" \
  <(tr -d '\r' <"$work/bin/gemini-calls.txt")
check "login registered with Codex CLI" grep -q 'Connected to Codex CLI' "$work/login.out"
check "codex.cmd got the program path intact" grep -qxF "mcp add vexa -- \"$(win "$exe")\" serve" \
  <(tr -d '\r' <"$work/bin/codex-calls.txt")

rc=0
PATH="$work/bin:$PATH" timeout 120 wine "$percentdir/vexa-mcp.exe" login --api-key <<<"demo-key" \
  >"$work/login2.out" 2>"$work/login2.err" || rc=$?
check "login from a path holding % exits 0" test "$rc" -eq 0
check "  and refuses to hand that path to cmd.exe" grep -q "Could not register with Claude Code (cannot pass .* would expand the %" "$work/login2.out"
check "  so claude.cmd never ran the add command for it" test "$(grep -c 'mcp add' "$work/bin/claude-calls.txt")" -eq 1
check "  nor to Gemini CLI's and Codex CLI's" test "$(grep -c 'Could not register with' "$work/login2.out")" -eq 3

# A host that refuses the registration: login prints the command to run by
# hand, quoted for Command Prompt. Typed at cmd.exe's prompt (here: fed to it
# on standard input), it must reach claude.cmd intact.
mkdir -p "$work/bin-refusing" "$work/bin-pasted"
printf '@echo off\r\nexit /b 1\r\n' >"$work/bin-refusing/claude.cmd"
printf '@echo off\r\necho %%*>>"%%~dp0claude-calls.txt"\r\nexit /b 0\r\n' >"$work/bin-pasted/claude.cmd"
rc=0
WINEPATH="$(win "$work/bin-refusing")" PATH="$work/bin:$PATH" timeout 120 wine "$exe" login --api-key \
  <<<"demo-key" >"$work/login3.out" 2>"$work/login3.err" || rc=$?
check "login beside a host that refuses exits 0" test "$rc" -eq 0
hand=$(tr -d '\r' <"$work/login3.out" | sed -n 's/^    \(claude mcp add .*\)$/\1/p')
check "  and prints the command to run by hand, quoted for cmd.exe" \
  test "$hand" = "claude mcp add vexa -s user -- \"$(win "$exe")\" serve"
printf '%s\r\nexit\r\n' "$hand" | WINEPATH="$(win "$work/bin-pasted")" timeout 60 wine cmd \
  >"$work/pasted.out" 2>&1 || true
check "  which, typed into cmd.exe, gives claude.cmd the program path intact" \
  grep -qxF "mcp add vexa -s user -- \"$(win "$exe")\" serve" <(tr -d '\r' <"$work/bin-pasted/claude-calls.txt")

wine "$exe" status >"$work/status.out" 2>&1 || true
check "status exits 0 and connects" grep -q 'Connected' "$work/status.out"
wine "$exe" logout >"$work/logout.out" 2>&1 || true
check "logout removes the credentials" bash -c "grep -q 'Removed' '$work/logout.out' && ! test -e '$work/config/credentials.json'"
wine "$exe" status >"$work/status2.out" 2>&1 && status2=0 || status2=$?
check "status after logout exits 1" test "$status2" -eq 1

echo "== vexa-mcp.exe behind the Windows proxy settings"
# Two proxies: one that tunnels (with a TLS front for the local backend and a
# configuration script naming itself) and one that asks for credentials.
# Every host they are asked for is reached at 127.0.0.1, so the backend is
# addressed as backend.vexa.test, a name only the proxies resolve; directly,
# it resolves nowhere in this namespace.
start_proxy() {  # output file, then flags
  local out="$1"
  shift
  ./build/vexa-local-proxy "$@" </dev/null >"$out" 2>"$out.err" &
  proxy_pids+=($!)
  for _ in $(seq 100); do
    grep -q 'listening on' "$out" 2>/dev/null && break
    sleep 0.1
  done
}
backend_port="${url##*:}"
start_proxy "$work/proxy.out" --tls-backend "$backend_port" --ca-file "$work/proxy-ca.pem" --script
start_proxy "$work/asking.out" --mode ask --credentials ann:s3cret
proxy_port=$(sed -n 's/.*listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/proxy.out")
tls_port=$(sed -n 's/.*TLS on https:\/\/127.0.0.1:\([0-9]*\) .*/\1/p' "$work/proxy.out")
asking_port=$(sed -n 's/.*listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/asking.out")
[ -n "$proxy_port" ] && [ -n "$tls_port" ] && [ -n "$asking_port" ] ||
  { echo "vexa-local-proxy did not start" >&2; cat "$work/proxy.out.err" "$work/asking.out.err" >&2; exit 1; }
# The per-user settings as Windows keeps them (and Wine's WinHTTP reads them):
# a binary value of a version (0x46), a counter, flags (1 direct, 2 proxy,
# 4 configuration script), then the proxy, the bypass list and the script's
# address, each as a 32-bit little-endian length and its characters.
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
text_hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
set_proxy_settings() {  # flags, proxy, bypass list, script address
  local blob
  blob="46000000$(le32 1)$(le32 "$1")$(le32 ${#2})$(text_hex "$2")$(le32 ${#3})$(text_hex "$3")"
  blob+="$(le32 ${#4})$(text_hex "$4")$(printf '0%.0s' $(seq 32))"
  wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
    /v DefaultConnectionSettings /t REG_BINARY /d "$blob" /f </dev/null >/dev/null 2>&1
}
behind() {  # output file, then arguments to vexa-mcp.exe
  local out="$1"
  shift
  VEXA_API_URL="https://backend.vexa.test:$tls_port" VEXA_API_KEY=demo-key timeout 60 wine "$exe" "$@" \
    </dev/null 2>&1 | tr -d '\r' >"$out" || true
}
tunnel_seen() { grep -c "CONNECT backend.vexa.test:$tls_port" "$work/proxy.out.err" 2>/dev/null || true; }
tunnels_over() { test "$(tunnel_seen)" -gt "$1"; }

set_proxy_settings 3 "127.0.0.1:$proxy_port" "<local>;*.corp.example" ""
behind "$work/sys-manual.out" status
check "status names the manual proxy and where it came from" \
  grep -qxF "Proxy:        http://127.0.0.1:$proxy_port (from the Windows proxy settings)" "$work/sys-manual.out"
check "  and connects through it" grep -q 'Connected. 5 tool(s)' "$work/sys-manual.out"
check "  and shows the certificate store" grep -qxF "Certificates: the Windows certificate store" "$work/sys-manual.out"
check "  the proxy opened the tunnel" eventually 5 tunnels_over 0
before=$(tunnel_seen)
{
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"wine-check","version":"1"}}}'
  printf '%s\n' '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
  sleep 3
} | VEXA_API_URL="https://backend.vexa.test:$tls_port" VEXA_API_KEY=demo-key timeout 60 wine "$exe" serve \
  >"$work/sys-serve.out" 2>"$work/sys-serve.err" || true
check "serve lists the backend's tools through the proxy" \
  jq -e -s 'map(select(.id == 2)) | .[0].result.tools | map(.name) | index("list_projects")' "$work/sys-serve.out"
check "  on a tunnel of its own" eventually 5 tunnels_over "$before"

set_proxy_settings 3 "127.0.0.1:$proxy_port" "*.vexa.test" ""
behind "$work/sys-bypass.out" status
check "a host on the bypass list goes direct (no Proxy line)" bash -c "! grep -q '^Proxy:' '$work/sys-bypass.out'"
check "  and so is not found here" grep -q 'Could not resolve host: backend.vexa.test' "$work/sys-bypass.out"

set_proxy_settings 5 "" "" "http://127.0.0.1:$proxy_port/proxy.pac"
behind "$work/sys-script.out" status
check "status names the proxy the configuration script chose" grep -qxF \
  "Proxy:        http://127.0.0.1:$proxy_port (from the automatic configuration script http://127.0.0.1:$proxy_port/proxy.pac of the Windows proxy settings)" \
  "$work/sys-script.out"
check "  and connects through it" grep -q 'Connected. 5 tool(s)' "$work/sys-script.out"
check "  after fetching the script" eventually 5 grep -q 'GET /proxy.pac' "$work/proxy.out.err"

set_proxy_settings 3 "127.0.0.1:$asking_port" "" ""
behind "$work/sys-asking.out" status
check "a system proxy that asks for credentials says how to give them" grep -qF \
  "the proxy 127.0.0.1:$asking_port (from the Windows proxy settings) asks for a user name and password (HTTP 407); vexa-mcp cannot sign in to it with your system account; set HTTPS_PROXY to http://USER:PASSWORD@127.0.0.1:$asking_port. Check VEXA_API_URL and your network." \
  "$work/sys-asking.out"
HTTPS_PROXY="http://ann:s3cret@127.0.0.1:$asking_port" behind "$work/sys-env.out" status
check "HTTPS_PROXY comes before the Windows settings" \
  grep -qxF "Proxy:        http://ann:****@127.0.0.1:$asking_port (from HTTPS_PROXY)" "$work/sys-env.out"
check "  and its credentials are accepted" grep -q 'Connected. 5 tool(s)' "$work/sys-env.out"

if [ "$fail" -ne 0 ]; then
  for f in serve.out serve.err login.out login.err login2.out login2.err login3.out login3.err pasted.out \
    status.out logout.out sys-manual.out sys-serve.out sys-serve.err sys-bypass.out sys-script.out \
    sys-asking.out sys-env.out proxy.out.err asking.out.err; do
    echo "--- $f"; cat "$work/$f" 2>/dev/null || true
  done
  for f in claude gemini codex; do
    echo "--- $f calls"; cat "$work/bin/$f-calls.txt" 2>/dev/null || true
  done
  echo "test-windows: FAILED" >&2
  exit 1
fi
echo "test-windows: all passed"
