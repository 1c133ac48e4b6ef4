#!/usr/bin/env bash
# Runs clang-tidy with the checked-in configuration over the program's own
# sources (app core launch ui widgets), with the compile commands of the
# build in the second argument, one process per core. Prints every finding;
# fails on any warning or error.
#
#   bash tests/lint/clang_tidy_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
database="$build_dir/compile_commands.json"
[ -f "$database" ] || { echo "no $database: configure with CMAKE_EXPORT_COMPILE_COMMANDS" >&2; exit 1; }

# The files this build compiles (the sanitizer hooks only in a sanitizer
# build), as the database names them.
mapfile -t files < <(grep -o '"file": *"[^"]*"' "$database" | sed 's/^"file": *"//; s/"$//' |
  grep -E "^$source_dir/(app|core|launch|ui|widgets)/[^/]*\.cc$" | sort -u)
[ ${#files[@]} -gt 0 ] || { echo "no sources of the program in $database" >&2; exit 1; }

command -v clang-tidy >/dev/null || { echo "clang-tidy is not installed" >&2; exit 1; }
# xargs fails when a clang-tidy run crashes or cannot be started; the files
# it was given would go unchecked.
output=$(mktemp)
trap 'rm -f "$output"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -n 1 clang-tidy -p "$build_dir" --quiet >"$output" 2>&1 || status=$?
report=$(grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$output" || true)
if [ "$status" -ge 124 ]; then
  printf '%s\n' "$report"
  echo "clang-tidy did not run on every file (xargs status $status)" >&2
  exit 1
fi
if grep -Eq '(warning|error):' <<<"$report"; then
  printf '%s\n' "$report"
  echo "clang-tidy: $(grep -Ec '(warning|error):' <<<"$report") findings in ${#files[@]} files" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files, no findings"
