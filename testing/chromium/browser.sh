#!/bin/sh
# A stand-in for the user's browser in the real-browser login test: `vexa-mcp
# login` runs it as $BROWSER with the authorize URL. Headless Chromium follows
# the dashboard's redirect to the loopback callback, like a signed-in user's
# browser would, and saves a screenshot of the result page it ends on.
#
#   VEXA_CHROMIUM_STATE  an existing directory for this run: "pid" (the process
#                        group to end), "chromium.log", "done" (Chromium's exit
#                        status, written last) and the throwaway profile
#   VEXA_CHROMIUM_SHOT   the PNG to write
#   VEXA_CHROMIUM_DARK   1 asks pages for the dark colour scheme
#
# Chromium reaches for the internet on its own: run this only inside a
# loopback-only network namespace (testing/chromium/run.sh makes one).
set -u
url=${1:?usage: browser.sh URL}
state=${VEXA_CHROMIUM_STATE:?VEXA_CHROMIUM_STATE is not set}
shot=${VEXA_CHROMIUM_SHOT:?VEXA_CHROMIUM_SHOT is not set}

# A session of our own makes this shell the leader of a process group that
# Chromium and all its helpers join, so one signal to the group ends them all.
# (Not being a group leader already, setsid runs us again in place: same pid.)
if [ -z "${VEXA_CHROMIUM_SESSION:-}" ]; then
  VEXA_CHROMIUM_SESSION=1 exec setsid "$0" "$@"
fi
echo $$ >"$state/pid"

profile=$(mktemp -d "$state/profile.XXXXXX") || exit 1
dark=
[ "${VEXA_CHROMIUM_DARK:-0}" = 1 ] && dark=--force-dark-mode
# --foreground keeps Chromium in our group; the bound only guards against a hang.
timeout --foreground -k 5 60 chromium --headless --no-sandbox --disable-gpu --disable-quic \
  --no-first-run --no-default-browser-check --disable-background-networking \
  --disable-component-update --disable-sync --disable-extensions --disable-breakpad \
  --metrics-recording-only --password-store=basic --user-data-dir="$profile" \
  --hide-scrollbars --window-size=720,560 --screenshot="$shot" $dark "$url" \
  >"$state/chromium.log" 2>&1
status=$?
rm -rf "$profile"
echo "$status" >"$state/done.tmp" && mv "$state/done.tmp" "$state/done"
