# Sourced by the cross-platform check scripts (bash): the one-line checks and
# the bounded wait they share. A failed check sets fail=1; the script decides
# what that means at its end.

# Waits (at most $1 seconds) until the command after it succeeds: for what a
# process that runs on its own, like the browser opener, leaves behind. The
# command's output is dropped.
eventually() {
  local until=$(($(date +%s) + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$until" ] || return 1
    sleep 0.2
  done
}

check() {  # description, then a command that must succeed
  local what="$1"
  shift
  if "$@" >/dev/null; then
    echo "  ok   $what"
  else
    echo "  FAIL $what"
    fail=1
  fi
}
