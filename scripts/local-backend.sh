# Sourced by the scripts that try vexa-mcp against the local backend (bash).
#
# start_local_backend starts ./build/vexa-local-backend on a free port of
# 127.0.0.1 with the API key demo-key, its output in "$work", and sets
# backend_pid and url (the address it listens on). It exits the script when
# the backend has not said where it listens within 10 seconds; stopping it is
# the caller's, by backend_pid.
start_local_backend() {
  ./build/vexa-local-backend --port 0 --api-key demo-key </dev/null >"$work/backend.out" 2>"$work/backend.err" &
  backend_pid=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/backend.out" 2>/dev/null && break
    sleep 0.1
  done
  url=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/backend.out")
  [ -n "$url" ] || { echo "the local backend did not start" >&2; cat "$work/backend.err" >&2; exit 1; }
}
