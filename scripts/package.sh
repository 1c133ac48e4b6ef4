#!/usr/bin/env bash
# Installs what is missing, makes a release build in build/package and
# builds the Debian package from it. Prints the package's path; install it
# with `apt install ./<that path>`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --package
cmake -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DQUILLMARK_TESTS=OFF
cmake --build build/package -j"$(nproc)"
cd build/package
rm -f quillmark_*.deb
cpack -G DEB
deb=$(ls quillmark_*.deb)
echo "Debian package: $PWD/$deb"
