#!/usr/bin/env bash
# Times a second run of -r over a tree of 96 real-like maps (8 folders of 12, of 50 KB to 1 MB,
# 42 MB in all) that the first run converted, which only reads them, against cat of all its maps
# into one file, in interleaved rounds; prints each round and the median and range of the ratio.
#
#   bash bench/run.sh tree [ROUNDS]     (default 11 rounds)
#
# The tree goes to $KORVEL_BENCH_DIR (default /dev/shm) and is removed at the end. $KORVEL_EXE,
# when set, is timed in place of the korvel just built.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-11}
source bench/build.sh
korvel=$(realpath "${KORVEL_EXE:-$build/korvel}")

work=$(mktemp -d "${KORVEL_BENCH_DIR:-/dev/shm}/korvel-tree-XXXXXX")
trap 'rm -rf "$work"' EXIT

sizes=(0.05 0.2 0.5 1)
for ((i = 0; i < 96; i++)); do
  mkdir -p "$work/tree/f$((i / 12))"
  "$build/bench/korvel_genmap" "$((i + 1))" "${sizes[i % 4]}" "$work/tree/f$((i / 12))/m$i.map" real
done
"$korvel" -q -r "$work/tree" >/dev/null
mapfile -t maps < <(find "$work/tree" -type f -name '*.map' | LC_ALL=C sort)
echo "$korvel ($(git rev-parse --short HEAD 2>/dev/null || echo '?')), ${#maps[@]} maps," \
  "$(cat "${maps[@]}" | wc -c) bytes"

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v end="$end" -v start="$start" 'BEGIN { printf "%.5f\n", end - start }'
}
second_run() { "$korvel" -q -r "$work/tree" >/dev/null; }
cat_all() { cat "${maps[@]}" >"$work/copy"; }

ratios=()
for ((r = 1; r <= rounds; r++)); do
  c=$(seconds cat_all)
  k=$(seconds second_run)
  ratio=$(awk -v k="$k" -v c="$c" 'BEGIN { printf "%.3f\n", k / c }')
  printf 'round %2d  cat %7.4f s  second run %7.4f s  ratio %6.3f\n' "$r" "$c" "$k" "$ratio"
  ratios+=("$ratio")
done
printf '%s\n' "${ratios[@]}" | sort -g |
  awk '{a[NR] = $1} END {printf "second run / cat: median %.2f (%.2f to %.2f)\n",
                         a[int((NR + 1) / 2)], a[1], a[NR]}'
