#!/usr/bin/env bash
# Installs what is missing, makes a release build in BUILD_DIR (build/package
# unless given) and builds the Debian package from it. Prints the package's
# path; install it with `apt install ./<that path>`.
# Usage: package.sh [BUILD_DIR]
#
# The package is reproducible: every time stamp in it is SOURCE_DATE_EPOCH,
# which is the last commit's time (outside a git clone, the changelog's
# newest entry) unless the caller sets it, so that two builds of one commit,
# in whatever folder and under whatever umask, give the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}
bash scripts/install-deps.sh --package
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  else
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
  fi
fi
export SOURCE_DATE_EPOCH
# The modes of the package's folders and members come from the umask; 022,
# as Debian's own package builds use.
umask 022
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLMARK_TESTS=OFF
cmake --build "$build" -j"$(nproc)"
cd "$build"
rm -f quillmark_*.deb
cpack -G DEB
deb=$(ls quillmark_*.deb)
echo "Debian package: $PWD/$deb"
