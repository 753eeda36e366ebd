#!/usr/bin/env bash
# Times glob_scan of a pattern that matches few files over a large tree against `fdfind --glob`
# and `rg --files -g` on the same tree, in the same run. Prints medians and ratios.
# Usage: bench/glob_scan/run.sh [BUILD_DIR] [SOURCE_TREE] [REPEATS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build_dir="${1:-$here/../../build}"
source_tree="${2:-/usr/include}"
repeats="${3:-7}"
pattern_glob="*stdio*.h"

cmake --build "$build_dir" --target glob_scan_cli >/dev/null
cli="$build_dir/bench/glob_scan/glob_scan_cli"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$source_tree" "$work/tree"
tree="$work/tree"
echo "tree: $(find "$tree" | wc -l) entries, $(find "$tree" -type d | wc -l) directories"

# Milliseconds of one run of the command, output discarded.
time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A samples
names=(glob_scan fd rg)
run() {
  case "$1" in
    glob_scan) "$cli" "$tree" "**/$pattern_glob" ;;
    fd) fdfind -H -I --glob "$pattern_glob" "$tree" ;;
    rg) rg --files -uu -g "$pattern_glob" "$tree" ;;
  esac
}

# Same answers first: the three must list the same number of files.
for name in "${names[@]}"; do
  echo "$name lists $(run "$name" | wc -l) files"
done

# Warm the cache, then interleave the tools so each sees the same conditions.
for name in "${names[@]}"; do run "$name" >/dev/null; done
for _ in $(seq "$repeats"); do
  for name in "${names[@]}"; do
    samples[$name]+="$(time_ms run "$name") "
  done
done

declare -A medians
for name in "${names[@]}"; do
  medians[$name]=$(echo "${samples[$name]}" | tr ' ' '\n' | grep -v '^$' | median)
done
printf '%-10s %10s\n' tool "median µs"
for name in "${names[@]}"; do printf '%-10s %10s\n' "$name" "${medians[$name]}"; done
awk -v g="${medians[glob_scan]}" -v f="${medians[fd]}" -v r="${medians[rg]}" \
  'BEGIN { printf "glob_scan / fd = %.2f\nglob_scan / rg = %.2f\n", g / f, g / r }'
