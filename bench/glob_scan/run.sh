#!/usr/bin/env bash
# Times glob_scan (the service's handler, run once per process by glob_scan_cli) against
# `fdfind -j1 --glob` and `rg -j1 --files -g` doing the same work, in the same run, on the same
# CPUs. Cases:
#   few     a pattern that matches few files over a copy of SOURCE_TREE
#   cap     a pattern that matches more files than the 1,000-result cap: every tool stops at
#           1,000 (glob_scan by its limit, fd by --max-results, rg by its output pipe closing
#           after 1,000 lines, which costs a `head` beside it)
#   chain   a recursive pattern over a chain of 1,500 nested folders with one file at the bottom
# Each round runs every tool once, in an order that turns from round to round, and gives one
# ratio per reference (glob_scan / fd -j1, glob_scan / rg -j1). Printed per case: the median time
# of each tool, and the median of the per-round ratios with their interquartile range and their
# extremes. The whole script runs pinned (taskset) to CPUS, so every tool gets the same ones;
# each case first checks that all tools list the same number of files.
# Usage: bench/glob_scan/run.sh [BUILD_DIR] [SOURCE_TREE] [ROUNDS]
#   CPUS=LIST (taskset's list, such as 6,7) picks the CPUs; by default the last two.
set -euo pipefail
if [ -z "${GLOB_SCAN_BENCH_PINNED:-}" ]; then
  last=$(($(nproc) - 1))
  cpus="${CPUS:-$((last > 0 ? last - 1 : 0))-$last}"
  GLOB_SCAN_BENCH_PINNED="$cpus" exec taskset -c "$cpus" "$0" "$@"
fi
here="$(cd "$(dirname "$0")" && pwd)"
build_dir="${1:-$here/../../build}"
source_tree="${2:-/usr/include}"
rounds="${3:-11}"
cap=1000

cmake --build "$build_dir" --target glob_scan_cli >/dev/null
cli="$build_dir/bench/glob_scan/glob_scan_cli"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$source_tree" "$work/tree"
mkdir -p "$work/chain"
(cd "$work/chain" && for _ in $(seq 1500); do mkdir d && cd d; done && echo end > end.txt)
echo "tree: $(find "$work/tree" | wc -l) entries, $(find "$work/tree" -type d | wc -l) directories;" \
  "chain: 1500 folders; $rounds paired rounds; every tool pinned to CPUs $GLOB_SCAN_BENCH_PINNED" \
  "($(taskset -p $$ | sed 's/.*: //') as a mask)"

# Microseconds of one run of the command, output discarded.
time_us() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

# Median, quartiles and extremes of the numbers on standard input (linear interpolation).
spread() {
  sort -g | awk '{ v[NR] = $1 }
    function at(q,   pos, low) {
      pos = q * (NR - 1); low = int(pos)
      return v[low + 1] + (pos - low) * (v[(low + 2 > NR ? NR : low + 2)] - v[low + 1])
    }
    END { printf "%.2f  %.2f-%.2f  %.2f-%.2f\n", at(0.5), at(0.25), at(0.75), v[1], v[NR] }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

names=(glob_scan fd_j1 rg_j1)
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
    fd_j1) fdfind -j1 -H -I $limit --glob "$glob" "$tree" ;;
    rg_j1) if [ -n "$limit" ]; then
             (rg -j1 --files -uu -g "$glob" "$tree" || true) | head -n "$cap"
           else
             rg -j1 --files -uu -g "$glob" "$tree" || true  # 1: nothing listed
           fi ;;
  esac
}

for case_name in few cap chain; do
  echo
  echo "== $case_name"
  for name in "${names[@]}"; do
    echo "$name lists $(run "$case_name" "$name" | wc -l) files"
  done
  # Warm the cache, then pair the tools round by round.
  for name in "${names[@]}"; do run "$case_name" "$name" >/dev/null; done
  declare -A samples=()
  fd_ratios=""
  rg_ratios=""
  for round in $(seq "$rounds"); do
    declare -A took=()
    for i in 0 1 2; do
      name=${names[$(((i + round) % 3))]}
      took[$name]=$(time_us run "$case_name" "$name")
      samples[$name]+="${took[$name]} "
    done
    fd_ratios+="$(awk -v g="${took[glob_scan]}" -v f="${took[fd_j1]}" 'BEGIN { print g / f }') "
    rg_ratios+="$(awk -v g="${took[glob_scan]}" -v r="${took[rg_j1]}" 'BEGIN { print g / r }') "
  done
  printf '%-10s %10s\n' tool "median µs"
  for name in "${names[@]}"; do
    printf '%-10s %10s\n' "$name" "$(echo "${samples[$name]}" | tr ' ' '\n' | grep -v '^$' | median)"
  done
  printf '%-20s %6s  %9s  %9s\n' "per-round ratio" median p25-p75 min-max
  printf '%-20s %s\n' "glob_scan / fd -j1" "$(echo "$fd_ratios" | tr ' ' '\n' | grep -v '^$' | spread)"
  printf '%-20s %s\n' "glob_scan / rg -j1" "$(echo "$rg_ratios" | tr ' ' '\n' | grep -v '^$' | spread)"
done
