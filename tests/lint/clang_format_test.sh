#!/usr/bin/env bash
# Checks every C++ file of the tree against the checked-in .clang-format
# without changing it; prints each place that differs and fails if any does.
#
#   bash tests/lint/clang_format_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
mapfile -t files < <(find app bench core fuzz launch tests ui widgets -type f \
  \( -name '*.cc' -o -name '*.h' \) | sort)
clang-format --dry-run --Werror "${files[@]}"
echo "clang-format: ${#files[@]} files as formatted"
