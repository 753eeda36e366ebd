#!/usr/bin/env bash
# Builds the path guard fuzz target with clang's libFuzzer and runs it.
# Usage: fuzz/path_guard/run.sh [SECONDS]   (default 60)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/../../src"
seconds="${1:-60}"
out="${FUZZ_OUT:-$(mktemp -d)}"
mkdir -p "$out/corpus"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" -I"$src/.." \
  "$here/path_guard_fuzz.cpp" "$src/tools/path_guard.cpp" "$src/tools/path_syntax.cpp" \
  "$src/tools/read_file.cpp" "$src/tools/glob_scan.cpp" "$src/tools/glob_walk.cpp" \
  "$src/tools/base64.cpp" "$src/logging/log.cpp" "$src/logging/filter.cpp" \
  "$src/platform/fs_posix.cpp" "$src/platform/platform_posix.cpp" \
  -lspdlog -lfmt -o "$out/path_guard_fuzz"

# The fixture goes into a temporary folder of this run's own, removed however the run ends.
export TMPDIR="$(mktemp -d)"
trap 'rm -rf "$TMPDIR"' EXIT

cd "$out"
./path_guard_fuzz -dict="$here/path_guard.dict" -max_total_time="$seconds" -print_final_stats=1 \
  corpus
