#!/usr/bin/env bash
# Times -r over a tree of small maps that share their file names (FOLDERS folders, each holding
# m1.map ... m5.map): the first run, which converts them all, and the second run over the
# converted tree, which finds every map already converted and every backup kept. Each round
# times both on a fresh copy, side by side, and prints them with their ratio; at the end, the
# median and range of each over the rounds. The second run is to take at most 1.2 times the first.
#
#   bash bench/run.sh second [FOLDERS] [ROUNDS]     (default 4000 folders, 3 rounds)
#
# The tree goes to $KORVEL_BENCH_DIR (default /dev/shm) and is removed at the end. $KORVEL_EXE,
# when set, is timed in place of the korvel just built (an earlier build, for a comparison).
set -euo pipefail
cd "$(dirname "$0")/.."

folders=${1:-4000}
rounds=${2:-3}
source bench/build.sh
korvel=$(realpath "${KORVEL_EXE:-$build/korvel}")

work=$(mktemp -d "${KORVEL_BENCH_DIR:-/dev/shm}/korvel-second-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "$korvel ($(git rev-parse --short HEAD 2>/dev/null || echo '?')), $(nproc) CPUs," \
  "$folders folders of 5 maps"
map='{
"classname" "worldspawn"
{
( 0 0 0 ) ( 64 0 0 ) ( 0 64 0 ) BRICK 16 -8 3
( 0 0 64 ) ( 0 64 64 ) ( 64 0 64 ) BRICK 0 0 0
}
}
'
mkdir -p "$work/pristine"
for ((f = 1; f <= folders; f++)); do
  mkdir "$work/pristine/f$f"
  for m in 1 2 5 3 4; do printf '%s' "$map" >"$work/pristine/f$f/m$m.map"; done
done

# Prints the seconds one run of korvel -q -r over $work/maps took.
timed_run() {
  local start end
  start=$(date +%s.%N)
  "$korvel" -q -r "$work/maps" >/dev/null || true
  end=$(date +%s.%N)
  awk -v end="$end" -v start="$start" 'BEGIN { printf "%.4f\n", end - start }'
}

firsts=() seconds=() ratios=()
for ((r = 1; r <= rounds; r++)); do
  rm -rf "$work/maps"
  cp -a "$work/pristine" "$work/maps"
  a=$(timed_run)
  b=$(timed_run)
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f\n", b / a }')
  printf 'round %d  first %7.3f s  second %7.3f s  second/first %6.3f\n' "$r" "$a" "$b" "$ratio"
  firsts+=("$a") seconds+=("$b") ratios+=("$ratio")
done

# The median and the range of the numbers given.
summary() {
  printf '%s\n' "$@" | sort -g |
    awk '{a[NR] = $1} END {printf "median %.3f (%.3f to %.3f)", a[int((NR + 1) / 2)], a[1], a[NR]}'
}
echo "first run    $(summary "${firsts[@]}") s"
echo "second run   $(summary "${seconds[@]}") s"
echo "second/first $(summary "${ratios[@]}")"
