#!/usr/bin/env bash
# Installs what is missing, builds the program on GTK+ 2 (build/test) and on
# GTK 3 (build/test-gtk3), both with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test against each, the window
# tests on a private Xvfb display. Exits non-zero on any failure. The display
# must not reset when its last client leaves: with tests starting and ending
# in parallel, a reset refuses the next test's connection. A test that fails
# is run once more, and its first failure stays in the output: window tests
# that share the display with others in parallel have lost a synthesized key
# press now and then on a loaded machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
status=0
for gtk in 2 3; do
  build=build/test
  [ "$gtk" = 3 ] && build=build/test-gtk3
  echo "== GTK $gtk: $build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_SANITIZE=ON \
    -DQUILLMARK_GTK_VERSION="$gtk"
  cmake --build "$build" -j"$(nproc)"
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" \
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300 \
      --repeat until-pass:2 || status=1
done
exit $status
