# The one way each kind of artifact is written; sourced by scripts/package.sh
# and by the scripts that build the programs it ships. Whatever uses these
# functions gets the same bytes from the same sources on any machine with the
# same Debian packages, at any time, from any directory, under any umask, time
# zone or locale of the caller:
#   - every date inside an artifact is SOURCE_DATE_EPOCH (repro_epoch);
#   - members are in byte order of their names, owned by uid and gid 0 with no
#     user or group names, with mode 0755 for directories and for files that
#     anyone may run and 0644 for every other file;
#   - no compressor stores a file name or a time of its own (gzip -n, zip -X).
# The writers are Debian 12's GNU tar, gzip, Info-ZIP zip and CPack (which
# takes every date of a .deb from SOURCE_DATE_EPOCH), rather than npm's or the
# bundle tool's own: `npm pack` compresses with Node.js's zlib, whose output
# changes with the Node.js version, and `mcpb pack` dates a bundle's members
# with the time it runs (in the local time zone), orders them as the file
# system lists them and takes their modes from the files.
#
# A new artifact stages its files in a directory of its own, is written by
# one of the functions below into the output directory, and repro_sums then
# lists it. A program in it must hold no path of the machine that built it
# (the artifact tests look), and a Windows one is stripped with
# SOURCE_DATE_EPOCH set: MinGW's strip writes a time stamp into the PE header,
# the current time unless SOURCE_DATE_EPOCH says otherwise.
#
#   repro_epoch ROOT                 SOURCE_DATE_EPOCH for the sources in ROOT
#   repro_environment                umask, time zone and tool settings of the writers
#   repro_program_cmake_args PREFIX  CMake options of the shipped Linux program
#   repro_tar_gz OUT DIR NAME...     a .tar.gz of DIR/NAME...
#   repro_zip OUT DIR [--no-dir-entries] NAME...
#   repro_npm_pack DIR OUTDIR        npm's tarball of the package in DIR
#   repro_deb BUILD OUTDIR           the Debian package of a CMake build tree
#   repro_sums DIR                   DIR/SHA256SUMS of every other file in DIR

# Sets and exports SOURCE_DATE_EPOCH, the date of the sources in ROOT, unless
# the caller set it; repro_epoch_from says where it came from. The commit's
# time is what a rebuild starts from (the commit) and is the same in every
# clone of it, shallow or not, and it moves with the sources, so no artifact
# carries a date older than what is in it. Sources without git (an exported
# tree) take the date of the newest entry of packaging/debian/changelog.
repro_epoch() {
  local root="$1" commit
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    [[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] || {
      echo "reproducible: SOURCE_DATE_EPOCH must be seconds since 1970, not '$SOURCE_DATE_EPOCH'" >&2
      return 1
    }
    repro_epoch_from="the caller's SOURCE_DATE_EPOCH"
  elif commit="$(git -C "$root" rev-parse --verify -q HEAD 2>/dev/null)"; then
    SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct "$commit")"
    repro_epoch_from="commit $commit"
    if [ -n "$(git -C "$root" status --porcelain 2>/dev/null)" ]; then
      repro_epoch_from+=" (the working tree has changes that are not in it)"
    fi
  else
    SOURCE_DATE_EPOCH="$(date -d "$(sed -n 's/^ -- .*>  //p' "$root/packaging/debian/changelog" | head -n1)" +%s)"
    repro_epoch_from="the newest entry of packaging/debian/changelog (no git commit found)"
  fi
  export SOURCE_DATE_EPOCH
}

# What the writers would otherwise take from the caller: the modes of new
# files (umask), the local time that zip writes, and the options that tar,
# gzip, zip and xz read from the environment.
repro_environment() {
  umask 022
  export TZ=UTC
  unset TAR_OPTIONS GZIP ZIPOPT ZIP XZ_OPT XZ_DEFAULTS
}

# The CMake options of the Linux program that the packages ship, one a line:
# scripts/package.sh configures its build tree with them, and scripts/test.sh
# configures build/ with them so that the tests run the program that ships.
repro_program_cmake_args() {
  printf '%s\n' -DCMAKE_BUILD_TYPE=Release "-DVEXA_CURL_PREFIX=$1" -DVEXA_STATIC_RUNTIME=ON \
    -DVEXA_PACKAGING=ON "-DVEXA_SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
}

# Writes the members listed NUL-separated on standard input, relative to DIR,
# as a gzip-compressed tar to OUT; further arguments go to tar (--transform).
repro_tar_members() {
  local out="$1" dir="$2"
  shift 2
  tar -C "$dir" --create --file=- --format=gnu --owner=0 --group=0 --numeric-owner \
    --mode='u=rwX,go=rX' --mtime="@$SOURCE_DATE_EPOCH" --hard-dereference "$@" \
    --no-recursion --null --files-from=- | gzip -9n >"$out"
}

# OUT: a .tar.gz of DIR/NAME... (each with everything under it).
repro_tar_gz() {
  local out dir="$2"
  out="$(realpath -m "$1")"
  shift 2
  (cd "$dir" && find "$@" -print0 | LC_ALL=C sort -z) | repro_tar_members "$out" "$dir"
}

# OUT: a zip of DIR/NAME... (each with everything under it). The members'
# modes and dates are set in DIR first, since zip takes both from the files.
# --no-dir-entries leaves the directories' own entries out, as the bundle tool
# does: its unpacker (and a desktop host's) writes every entry as a file.
repro_zip() {
  local out dir="$2" list no_dirs=""
  out="$(realpath -m "$1")"
  shift 2
  if [ "${1:-}" = "--no-dir-entries" ]; then no_dirs=1; shift; fi
  list="$(cd "$dir" && chmod -R u=rwX,go=rX -- "$@" && find "$@" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} + &&
    if [ -n "$no_dirs" ]; then find "$@" ! -type d; else find "$@"; fi | LC_ALL=C sort)"
  rm -f "$out" "$out.tmp.zip"
  # zip names an archive without the .zip ending NAME.zip.
  (cd "$dir" && printf '%s\n' "$list" | TZ=UTC zip -X -9 -q ${no_dirs:+-D} "$out.tmp.zip" -@)
  mv "$out.tmp.zip" "$out"
}

# The npm package in DIR as the tarball `npm pack` would make (its members
# under package/, no directory entries, named <name>-<version>.tgz with the
# scope's @ dropped and its / as -), written into OUTDIR; prints the file
# name. Stops when npm would pack other files than DIR holds, so that the
# tarball is exactly what npm would publish from DIR.
repro_npm_pack() {
  local dir="$1" outdir="$2" name version file ours npms
  name="$(jq -r .name "$dir/package.json")"
  version="$(jq -r .version "$dir/package.json")"
  file="${name#@}"
  file="${file//\//-}-$version.tgz"
  ours="$(cd "$dir" && find . -type f -printf '%P\n' | LC_ALL=C sort)"
  npms="$(cd "$dir" && npm_config_update_notifier=false npm pack --dry-run --json --ignore-scripts --loglevel=error | jq -r '.[0].files[].path' | LC_ALL=C sort)"
  if [ "$ours" != "$npms" ]; then
    echo "reproducible: npm would pack other files from $dir than it holds:" >&2
    diff <(echo "$ours") <(echo "$npms") | sed -n 's/^</  only here:/p; s/^>/  only in npm pack:/p' >&2
    return 1
  fi
  (cd "$dir" && find . -type f -printf '%P\0' | LC_ALL=C sort -z) |
    repro_tar_members "$(realpath -m "$outdir/$file")" "$dir" --transform='s,^,package/,'
  echo "$file"
}

# The Debian package that CPack makes from the CMake build tree BUILD (its
# CPackConfig.cmake), copied into OUTDIR; prints the file name. CPack dates
# every member and the ar archive with SOURCE_DATE_EPOCH, and gives the
# directories it creates the modes the umask leaves (repro_environment).
repro_deb() {
  local build="$1" outdir="$2" stage deb
  stage="$(mktemp -d)"
  if ! (cd "$build" && cpack -G DEB -B "$stage" >"$stage/cpack.log" 2>&1); then
    cat "$stage/cpack.log" >&2
    rm -rf "$stage"
    return 1
  fi
  deb="$(cd "$stage" && ls -- *.deb)"
  cp "$stage/$deb" "$outdir/"
  rm -rf "$stage"
  echo "$deb"
}

# DIR/SHA256SUMS: the checksum of every other file in DIR, in byte order of
# the names, as `sha256sum -c` reads it.
repro_sums() {
  local sums
  sums="$(cd "$1" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 -r sha256sum --)"
  printf '%s\n' "$sums" >"$1/SHA256SUMS"
}
