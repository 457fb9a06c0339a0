#!/usr/bin/env bash
# Debian's curl source package, unpacked with the patches of Debian's
# OpenSSL flavour (every patch of debian/patches/series but the two that
# make the GnuTLS and NSS flavours), under CACHE/curl-VERSION. Prints that
# directory.
#
#   fetch-curl.sh CACHE
#
# The version is the newest that apt's deb-src lists offer (scripts/setup
# adds them), so a security update of the package is picked up by the next
# configure. A tree already unpacked for that version is used as it is:
# nothing is fetched again. Without apt (offline, or no deb-src lists) the
# newest tree already in CACHE is used. Several builds may configure at
# once: one lock serialises them.
set -euo pipefail

cache=$1
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

die() {
  echo "fetch-curl: $*" >&2
  exit 1
}

newest_cached() {
  local d
  d=$(find "$cache" -maxdepth 2 -name .ready -printf '%h\n' 2>/dev/null | sort -V | tail -1)
  [[ -n $d ]] && echo "$d"
}

# The .dsc that apt would fetch: "'URI' NAME SIZE HASH".
dsc=$(apt-get source --download-only --print-uris curl 2>/dev/null | awk '$2 ~ /^curl_.*\.dsc$/ {print $2}') || true
if [[ -z $dsc ]]; then
  if d=$(newest_cached); then
    echo "fetch-curl: apt lists no curl source; using $d" >&2
    echo "$d"
    exit 0
  fi
  die "apt lists no source package for curl: run scripts/setup (it adds the deb-src lists), or configure with -DLVE_SYSTEM_TLS=ON"
fi
version=${dsc#curl_}
version=${version%.dsc}
tree=$cache/curl-$version
if [[ -f $tree/.ready ]]; then
  echo "$tree"
  exit 0
fi

work=$(mktemp -d "$cache/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source --download-only -qq "curl=$version" >/dev/null 2>&1) ||
  die "apt-get source curl=$version failed"
# The checksums of the .dsc are checked on unpacking.
dpkg-source --skip-patches -x "$work/$dsc" "$work/src" >/dev/null 2>&1 || die "dpkg-source -x $dsc failed"

series=$work/src/debian/patches/series
[[ -f $series ]] || die "$dsc has no debian/patches/series"
flavours=0
while read -r p _; do
  [[ -z $p || $p == \#* ]] && continue
  case $p in
    90_gnutls.patch | 99_nss.patch) flavours=$((flavours + 1)); continue ;;
  esac
  patch -d "$work/src" -p1 -s -N --no-backup-if-mismatch <"$work/src/debian/patches/$p" || die "patch $p failed"
done <"$series"
# Debian's rules build the OpenSSL flavour from the series without these
# two; when they are renamed, the rule above has to follow.
((flavours == 2)) || die "debian/patches/series of $version no longer ends with 90_gnutls.patch and 99_nss.patch"

echo "$version" >"$work/src/.debian-version"
touch "$work/src/.ready"
rm -rf "$tree"
mv "$work/src" "$tree"
echo "$tree"
