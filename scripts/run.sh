#!/usr/bin/env bash
# Installs what is missing, makes a release build and starts Quillmark.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --run-only
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUILLMARK_TESTS=OFF
cmake --build build/release --target quillmark -j"$(nproc)"
exec build/release/quillmark "$@"
