#!/usr/bin/env bash
# Installs the build into a scratch root and builds the Debian package from
# it, then checks what a desktop and a package manager meet: the installed
# files, that the desktop entry, the icons and the metainfo name one another,
# that the validators of the desktop and of AppStream accept them, the
# manual page, the copyright file and the changelog, the package's contents
# and dependencies, that Debian's lintian finds nothing to say about the
# package, and that the package script gives the same bytes twice.
# Usage: packaging_test.sh BUILD_DIR VERSION
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
version=$2
app_id=org.orvelle.Quillmark
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Installed files, with the prefix a distribution uses.
root=$scratch/root
DESTDIR=$root cmake --install "$build_dir" --prefix /usr >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; fail "cmake --install"; }
desktop=usr/share/applications/$app_id.desktop
png_icon=usr/share/icons/hicolor/48x48/apps/$app_id.png
svg_icon=usr/share/icons/hicolor/scalable/apps/$app_id.svg
metainfo=usr/share/metainfo/$app_id.metainfo.xml
manual=usr/share/man/man1/quillmark.1.gz
copyright=usr/share/doc/quillmark/copyright
changelog=usr/share/doc/quillmark/changelog.gz
installed=(usr/bin/quillmark "$desktop" "$png_icon" "$svg_icon" "$metainfo"
  "$manual" "$copyright" "$changelog")
for path in "${installed[@]}"; do
  [ -f "$root/$path" ] || fail "not installed: /$path"
done
[ -x "$root/usr/bin/quillmark" ] || fail "/usr/bin/quillmark is not executable"
file -b "$root/$png_icon" | grep -q '^PNG image data, 48 x 48' ||
  fail "$png_icon is not a 48x48 PNG: $(file -b "$root/$png_icon")"

# The desktop finds the program and its icon only by these names.
entry_value() { sed -n "s/^$1=//p" "$root/$desktop"; }
[ "$(entry_value Exec)" = quillmark ] || fail "Exec is '$(entry_value Exec)'"
[ "$(entry_value Icon)" = "$app_id" ] || fail "Icon is '$(entry_value Icon)'"
grep -q "<id>$app_id</id>" "$root/$metainfo" || fail "metainfo id is not $app_id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" \
  "$root/$metainfo" || fail "metainfo does not launch $app_id.desktop"

desktop-file-validate "$root/$desktop" || fail "desktop-file-validate"
# Errors and warnings fail the validation; infos (the homepage is plain http,
# and AppStream 0.16 does not know the newer <developer> tag) do not.
appstreamcli validate --no-net "$root/$metainfo" || fail "appstreamcli validate"

# Compressed as Debian does it: at most compression, and with neither the
# file's name nor a time stamp, so that every build gives the same bytes.
for path in "$manual" "$changelog"; do
  description=$(file -b "$root/$path")
  case $description in
    *"last modified"* | *"was \""*) fail "$path keeps a name or time stamp: $description" ;;
    "gzip compressed data, max compression"*) ;;
    *) fail "$path is not gzip -9: $description" ;;
  esac
done

# The manual page renders without a single warning, both through groff with
# every warning on and through man as lintian runs it.
gunzip -c "$root/$manual" >"$scratch/quillmark.1"
groff_messages=$(groff -man -ww -z "$scratch/quillmark.1" 2>&1) ||
  fail "groff cannot render the manual page: $groff_messages"
[ -z "$groff_messages" ] || fail "groff -man -ww warns about the manual page:
$groff_messages"
man_messages=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
  "$scratch/quillmark.1" 2>&1 >/dev/null) || fail "man cannot render the manual page"
[ -z "$man_messages" ] || fail "man --warnings warns about the manual page:
$man_messages"

# The copyright file carries the licence file's copyright line and, below the
# licence's name, its text word for word.
licence_text() { sed -e '1,/^Copyright (c) /d' -e '/./,$!d' "$source_dir/LICENSE"; }
holder=$(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")
[ -n "$holder" ] || fail "LICENSE has no copyright line"
grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  "$root/$copyright" || fail "$copyright is not in the machine-readable format"
grep -qx "Copyright: $holder" "$root/$copyright" ||
  fail "$copyright lacks 'Copyright: $holder'"
grep -qx "License: Expat" "$root/$copyright" || fail "$copyright names no Expat licence"
awk '/^License: Expat$/ { n++; next } n == 2 && /^ / { print }
     n == 2 && !/^ / { exit }' "$root/$copyright" |
  sed -e 's/^ //' -e 's/^\.$//' >"$scratch/licence-in-copyright"
licence_text | diff -u - "$scratch/licence-in-copyright" >"$scratch/licence.diff" ||
  fail "the licence text in $copyright differs from LICENSE:
$(cat "$scratch/licence.diff")"

# The changelog's newest entry is this version.
gunzip -c "$root/$changelog" >"$scratch/changelog"
changelog_version=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "the changelog's newest entry is $changelog_version, not $version"

# The Debian package, built from the same build into a scratch folder.
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/deb" \
  >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; fail "cpack"; }
debs=("$scratch"/deb/quillmark_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no quillmark_*.deb"
deb=${debs[0]}
dpkg-deb -c "$deb" | awk '{print $NF}' >"$scratch/contents"
for path in "${installed[@]}"; do
  grep -qx "\./$path" "$scratch/contents" || fail "not in the package: /$path"
done
[ "$(dpkg-deb -f "$deb" Package)" = quillmark ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  fail "version is $(dpkg-deb -f "$deb" Version), not $version"
dpkg-deb -f "$deb" Depends | grep -q 'libgtk2\.0-0' ||
  fail "Depends lacks libgtk2.0-0: $(dpkg-deb -f "$deb" Depends)"
# The copy's access lists are read and set through libacl.
dpkg-deb -f "$deb" Depends | grep -q 'libacl1' ||
  fail "Depends lacks libacl1: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Recommends | grep -q firefox ||
  fail "Recommends lacks a browser: $(dpkg-deb -f "$deb" Recommends)"

# Lintian: no error, no warning, and no info or pedantic tag either. A build
# without optimisation or with the sanitizers cannot have checked libc calls
# (_FORTIFY_SOURCE), so there, and only there, that one tag is expected.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
expected='^$'
if [ "$(cache_value CMAKE_BUILD_TYPE)" = Debug ] ||
  [ "$(cache_value QUILLMARK_SANITIZE)" = ON ]; then
  expected='^I: quillmark: hardening-no-fortify-functions '
fi
lintian --fail-on none --display-info --pedantic "$deb" >"$scratch/lintian.log" 2>&1 ||
  { cat "$scratch/lintian.log" >&2; fail "lintian did not run"; }
grep -E '^[EWIP]: ' "$scratch/lintian.log" | grep -Ev "$expected" >"$scratch/tags" || true
[ ! -s "$scratch/tags" ] || fail "lintian on $(basename "$deb"):
$(cat "$scratch/tags")"

# Reproducible: the package script, run twice from this source in two build
# folders under different umasks, gives the same bytes, as Debian's
# reproducible-builds effort checks.
for side in one two; do
  mask=022
  [ $side = two ] && mask=002
  (umask $mask && bash "$source_dir/scripts/package.sh" "$scratch/package-$side") \
    >"$scratch/package-$side.log" 2>&1 ||
    { cat "$scratch/package-$side.log" >&2; fail "scripts/package.sh in a $side build folder"; }
done
package_one=("$scratch"/package-one/quillmark_*.deb)
package_two=("$scratch"/package-two/quillmark_*.deb)
if ! cmp "${package_one[0]}" "${package_two[0]}"; then
  for side in one two; do
    dpkg-deb -c "$scratch"/package-$side/quillmark_*.deb >"$scratch/contents-$side"
  done
  fail "two builds of one source gave different packages; their contents:
$(diff -u "$scratch/contents-one" "$scratch/contents-two")"
fi

echo "packaging: installed files, validators and $(basename "$deb") are fine, and reproducible"
