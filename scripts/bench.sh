#!/usr/bin/env bash
# Builds Quillmark for release with the tests (no sanitizers) and runs the
# benchmark on its own Xvfb display. Arguments go to the benchmark, e.g.
# --quick for shorter development runs. Prints one table of medians.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLMARK_TESTS=ON \
  -DQUILLMARK_SANITIZE=OFF >/dev/null
cmake --build "$build" --target quillmark_bench -j"$(nproc)"
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  "$build/bench/quillmark_bench" "$@"
