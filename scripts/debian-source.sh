# Functions for building libraries from Debian's own source packages; sourced
# by the scripts that build them. Needs root (or sudo) for the first deb-src
# entry and apt's lists.

debsrc_sudo() { if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi; }
debsrc_apt=(apt-get -o DPkg::Lock::Timeout=900 -qq)

# Adds a deb-src entry for bookworm when the machine has none.
debsrc_ensure_lists() {
  if grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  echo "debian-source: adding a deb-src entry for bookworm" >&2
  debsrc_sudo tee /etc/apt/sources.list.d/vexa-deb-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  debsrc_sudo "${debsrc_apt[@]}" update
}

# The newest version of source package $1 (apt's lists are refreshed once if
# it is unknown); fails when there is none.
debsrc_version() {
  local v
  v="$(apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n1)"
  if [ -z "$v" ]; then
    debsrc_sudo "${debsrc_apt[@]}" update
    v="$(apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n1)"
  fi
  [ -n "$v" ] || { echo "debian-source: no source package $1" >&2; return 1; }
  echo "$v"
}

# Unpacks source package $1 at version $2 under directory $3 and prints the
# unpacked tree's path.
debsrc_fetch() {
  local name="$1" version="$2" into="$3" dir
  mkdir -p "$into"
  # apt-get source as root cannot drop to the _apt user for the download.
  (cd "$into" && "${debsrc_apt[@]}" source --only-source "$name=$version" 2>&1 |
    grep -v -e 'sandbox' -e 'unsandboxed' -e '^dpkg-source: info' -e '^gpgv:' -e 'signature' >&2 || true)
  dir="$(find "$into" -mindepth 1 -maxdepth 1 -type d | head -n1)"
  [ -n "$dir" ] || { echo "debian-source: apt-get source $name failed" >&2; return 1; }
  echo "$dir"
}
