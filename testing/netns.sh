# Sourced by the run.sh scripts of the checks that run a third-party program
# inside a loopback-only network namespace (POSIX sh). Sets netns to the
# command that makes one here, or skips the check with the caller's skip
# function when none can be made. Root may make a network namespace directly;
# anyone else needs a user namespace too.
if unshare -n true 2>/dev/null; then
  netns="unshare -n"
elif unshare -rn true 2>/dev/null; then
  netns="unshare -rn"
else
  skip "network namespaces are not available"
fi
