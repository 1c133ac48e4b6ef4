#!/usr/bin/env bash
# Installs the build into a scratch root and builds the Debian package from
# it, then checks what a desktop and a package manager meet: the installed
# files, that the desktop entry, the icons and the metainfo name one another,
# that the validators of the desktop and of AppStream accept them, and the
# package's contents and dependencies.
# Usage: packaging_test.sh BUILD_DIR VERSION
set -euo pipefail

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
installed=(usr/bin/quillmark "$desktop" "$png_icon" "$svg_icon" "$metainfo")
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
dpkg-deb -f "$deb" Recommends | grep -q firefox ||
  fail "Recommends lacks a browser: $(dpkg-deb -f "$deb" Recommends)"
echo "packaging: installed files, validators and $(basename "$deb") are fine"
