#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test, the window tests on a
# private Xvfb display. Exits non-zero on any failure. The display must not
# reset when its last client leaves: with tests starting and ending in
# parallel, a reset refuses the next test's connection.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_SANITIZE=ON
cmake --build build/test -j"$(nproc)"
cd build/test
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" \
  ctest --output-on-failure -j"$(nproc)" --timeout 300
