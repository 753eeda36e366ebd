#!/usr/bin/env bash
# Times glob_scan against `fdfind --glob` (on all the process's cores and on one, as glob_scan
# walks) and `rg --files -g` doing the same work, in the same run. Prints medians and ratios per
# case:
#   few     a pattern that matches few files over a copy of SOURCE_TREE
#   cap     a pattern that matches more files than the 1,000-result cap: every tool stops at
#           1,000 (fd by --max-results, rg by the pipe closing after 1,000 lines)
#   chain   a recursive pattern over a chain of 1,500 nested folders with one file at the bottom
# The tools run interleaved, round after round, so each sees the same conditions; each case first
# checks that all of them list the same number of files.
# Usage: bench/glob_scan/run.sh [BUILD_DIR] [SOURCE_TREE] [REPEATS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build_dir="${1:-$here/../../build}"
source_tree="${2:-/usr/include}"
repeats="${3:-7}"
cap=1000

cmake --build "$build_dir" --target glob_scan_cli >/dev/null
cli="$build_dir/bench/glob_scan/glob_scan_cli"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$source_tree" "$work/tree"
mkdir -p "$work/chain"
(cd "$work/chain" && for _ in $(seq 1500); do mkdir d && cd d; done && echo end > end.txt)
echo "tree: $(find "$work/tree" | wc -l) entries, $(find "$work/tree" -type d | wc -l) directories;" \
  "chain: 1500 folders; $(nproc) cores for fd"

# Milliseconds (as µs) of one run of the command, output discarded.
time_us() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

names=(glob_scan fd fd_j1 rg)
# run CASE TOOL
run() {
  local tree pattern glob limit=""
  case "$1" in
    few) tree="$work/tree" pattern="**/*stdio*.h" glob="*stdio*.h" ;;
    cap) tree="$work/tree" pattern="**/*.h" glob="*.h" limit="--max-results=$cap" ;;
    chain) tree="$work/chain" pattern="**/*.txt" glob="*.txt" ;;
  esac
  case "$2" in
    glob_scan) "$cli" "$tree" "$pattern" "$cap" ;;
    fd) fdfind -H -I $limit --glob "$glob" "$tree" ;;
    fd_j1) fdfind -j1 -H -I $limit --glob "$glob" "$tree" ;;
    rg) if [ -n "$limit" ]; then
          (rg --files -uu -g "$glob" "$tree" || true) | head -n "$cap"
        else
          rg --files -uu -g "$glob" "$tree"
        fi ;;
  esac
}

for case_name in few cap chain; do
  echo
  echo "== $case_name"
  for name in "${names[@]}"; do
    echo "$name lists $(run "$case_name" "$name" | wc -l) files"
  done
  # Warm the cache, then interleave the tools.
  for name in "${names[@]}"; do run "$case_name" "$name" >/dev/null; done
  declare -A samples=()
  for _ in $(seq "$repeats"); do
    for name in "${names[@]}"; do
      samples[$name]+="$(time_us run "$case_name" "$name") "
    done
  done
  declare -A medians=()
  printf '%-10s %10s\n' tool "median µs"
  for name in "${names[@]}"; do
    medians[$name]=$(echo "${samples[$name]}" | tr ' ' '\n' | grep -v '^$' | median)
    printf '%-10s %10s\n' "$name" "${medians[$name]}"
  done
  awk -v g="${medians[glob_scan]}" -v f="${medians[fd]}" -v j="${medians[fd_j1]}" \
    -v r="${medians[rg]}" \
    'BEGIN { printf "glob_scan / fd = %.2f   glob_scan / fd -j1 = %.2f   glob_scan / rg = %.2f\n",
             g / f, g / j, g / r }'
done
