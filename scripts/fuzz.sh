#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in build/fuzz and runs each
# for the given number of seconds (default 60). New inputs are kept in
# fuzz/corpus/<target>/, which is then merged down to a minimal set that
# covers the same code. A failing input is left in build/fuzz/artifacts/ and
# the script exits non-zero.
#
#   bash scripts/fuzz.sh [seconds] [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${2:-build/fuzz}"
targets=(fuzz_compile_script fuzz_path_rules)

bash scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMARK_FUZZ=ON -DQUILLMARK_SANITIZE=OFF
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

mkdir -p "$build/artifacts"
status=0
for target in "${targets[@]}"; do
  program="$build/fuzz/$target"
  corpus="fuzz/corpus/$target"
  found="$build/found/$target"
  mkdir -p "$corpus" "$found"
  echo "== $target: ${seconds} s"
  # New inputs go to a scratch folder first; the committed corpus is only read.
  rc=0
  "$program" -max_total_time="$seconds" -max_len=512 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$found" "$corpus" \
    > "$build/$target.log" 2>&1 || rc=$?
  grep -E '^(#[0-9]+.*DONE|stat::|Done )' "$build/$target.log" || true
  if [ "$rc" -ne 0 ]; then
    grep -E 'fuzz check failed|ERROR|SUMMARY|runtime error' "$build/$target.log" | head -n 5 >&2 || true
    echo "$target failed (exit $rc); see $build/$target.log and $build/artifacts/" >&2
    status=1
    continue
  fi
  # Keep a minimal corpus of modest size: the inputs that add coverage.
  merged="$build/merged/$target"
  rm -rf "$merged"
  mkdir -p "$merged"
  "$program" -merge=1 -max_len=512 "$merged" "$corpus" "$found" > "$build/$target.merge.log" 2>&1
  if [ -n "$(ls -A "$merged")" ]; then
    rm -f "$corpus"/*
    cp "$merged"/* "$corpus"/
  fi
  echo "$target: $(ls "$corpus" | wc -l) corpus entries kept"
done
exit "$status"
