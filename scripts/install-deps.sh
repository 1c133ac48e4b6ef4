#!/usr/bin/env bash
# Installs the Debian packages Quillmark needs to build, run and test, when
# any is missing. apt-get needs root: run as root, or have sudo.
#   --run-only  building and running the GTK+ 2 program (scripts/run.sh)
#   --build     building on either toolkit and running the GTK 3 program
#   --package   building the Debian package (scripts/package.sh)
set -euo pipefail

packages=(
  cmake g++ make pkg-config   # building
  libgtk2.0-dev               # the toolkit
  libacl1-dev                 # access lists of the copy (the program links libacl)
  libgtk-3-dev                # the toolkit of the GTK 3 build (-DQUILLMARK_GTK_VERSION=3)
  librsvg2-common             # GTK 3's theme icons are SVG (only recommended by GTK 3)
  libgtest-dev                # unit and window tests
  xvfb xauth                  # an X display for the window tests
  php-cli curl                # running the generated script in the tests
  strace                      # holding back the script's chmod while another user watches
  # The end-to-end test through a private Apache with mod_php, its document
  # root set up as the README says (acl: setfacl, and getfacl for the
  # output folders' entries). apache2-bin is the
  # server program and its modules without the system's service and its
  # configuration (the package apache2, which would start a web server).
  apache2-bin libapache2-mod-php acl
  clang-tidy clang-format     # the lint tests
  xdotool                     # clicking the real program from outside
  weston                      # a Wayland compositor for the GTK 3 program's Wayland test
  openbox                     # a window manager that keeps a stacking order
  # The accessibility test: the buses a screen reader talks over, GTK 2's
  # accessibility (gail) and its bridge to them (libatk-adaptor), and the
  # system Python's AT-SPI bindings.
  dbus-daemon at-spi2-core libgail-common libatk-adaptor
  python3-pyatspi gir1.2-atspi-2.0
  clang libclang-rt-14-dev    # libFuzzer builds of the fuzz targets (scripts/fuzz.sh)
  desktop-file-utils appstream  # validating the desktop entry and metainfo
  dpkg-dev file               # building the Debian package (dpkg-shlibdeps)
  lintian groff-base man-db   # checking the package and its manual page
  xfsprogs                    # a reflink-capable file system for the copy's clone tests and benchmark
)
if [ "${1:-}" = "--run-only" ]; then
  packages=(cmake g++ make pkg-config libgtk2.0-dev libacl1-dev)
elif [ "${1:-}" = "--build" ]; then
  # Building the program on either toolkit, and running the GTK 3 build.
  packages=(cmake g++ make pkg-config libgtk2.0-dev libgtk-3-dev librsvg2-common libacl1-dev)
elif [ "${1:-}" = "--package" ]; then
  packages=(cmake g++ make pkg-config libgtk2.0-dev libacl1-dev dpkg-dev file)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "Quillmark needs these Debian packages: ${missing[*]}" >&2
  echo "Run this script as root (su -c 'bash $0'), or install them with apt-get as root." >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${as_root[@]}" apt-get update
  "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
