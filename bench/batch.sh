#!/usr/bin/env bash
# Times a batch of level-sized maps converted one by one (-j 1) and by the default number of
# jobs, on a tmpfs and on the disk, in interleaved rounds, and prints the medians and ratios.
#
#   bash bench/run.sh batch [MAPS] [ROUNDS]     (default 2000 maps of about 600 KB, 3 rounds)
#
# The tmpfs folder is $KORVEL_BENCH_DIR (default /dev/shm); the disk folder is
# $KORVEL_BENCH_DISK_DIR (default build/bench-disk, which must not be a tmpfs). Each round
# restores the maps from a pristine copy and syncs the disk before it is timed. Both are removed
# at the end. $KORVEL_BASE_EXE, when set, is an earlier build timed one map after the other beside
# them in each round (given no options, so it may predate -j), with the default's gain over it.
set -euo pipefail
cd "$(dirname "$0")/.."

maps=${1:-2000}
rounds=${2:-3}
source bench/build.sh
korvel=$(realpath "${KORVEL_EXE:-$build/korvel}")
base=${KORVEL_BASE_EXE:+$(realpath "$KORVEL_BASE_EXE")}

bench_folders batch

echo "$korvel ($(git rev-parse --short HEAD 2>/dev/null || echo '?')), $(nproc) CPUs, $maps maps"
mkdir -p "$shm/pristine"
for ((i = 1; i <= maps; i++)); do
  "$build/bench/korvel_genmap" "$i" 0.6 "$shm/pristine/m$i.map" plain
done
cp -a "$shm/pristine" "$disk/pristine"
echo "maps: $(du -sh "$shm/pristine" | cut -f1) in all"

# Prints the seconds one run took over a fresh copy of the maps in $1.
timed_run() {
  local where=$1
  shift
  rm -rf "$where/work"
  cp -a "$where/pristine" "$where/work"
  sync
  local program=$korvel start end
  if [[ ${1:-} == --base ]]; then
    program=$base
    shift
  fi
  start=$(date +%s.%N)
  (cd "$where/work" && "$program" "$@" ./*.map >/dev/null)
  end=$(date +%s.%N)
  awk -v end="$end" -v start="$start" 'BEGIN { printf "%.4f\n", end - start }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

for place in tmpfs disk; do
  where=$shm
  [[ $place == disk ]] && where=$disk
  one=() all=() ratios=() earlier=() gains=()
  for ((r = 1; r <= rounds; r++)); do
    a=$(timed_run "$where" -j 1)
    b=$(timed_run "$where")
    one+=("$a")
    all+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f\n", a / b }')")
    if [[ -n $base ]]; then
      c=$(timed_run "$where" --base)
      earlier+=("$c")
      gains+=("$(awk -v c="$c" -v b="$b" 'BEGIN { printf "%.4f\n", c / b }')")
    fi
  done
  printf '%6s  -j 1 %7.2f s   default (-j %s) %7.2f s   faster %5.2f x (median of %d rounds)\n' \
    "$place" "$(median "${one[@]}")" "$(nproc)" "$(median "${all[@]}")" "$(median "${ratios[@]}")" \
    "$rounds"
  if [[ -n $base ]]; then
    printf '%6s  earlier build %7.2f s   default faster than it %5.2f x\n' \
      "$place" "$(median "${earlier[@]}")" "$(median "${gains[@]}")"
  fi
done
