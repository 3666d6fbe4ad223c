#!/bin/sh
# Runs a command in the current network namespace once only loopback is up in
# it; meant to be started by `unshare -n`, so that programs which reach for the
# internet on their own (Chromium, the Claude Code CLI) can reach nothing but
# 127.0.0.1. Refuses to run when any other interface exists.
ip link set lo up || exit 1
if [ "$(ip -o link show | wc -l)" -ne 1 ]; then
  echo "unexpected network interfaces inside the namespace" >&2
  exit 1
fi
exec "$@"
