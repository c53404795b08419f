#!/usr/bin/env bash
# Builds korvel for release, generates 1 MB, 20 MB and 200 MB maps on tmpfs, and prints for each
# korvel's median wall time and throughput, cat's median on the same file, the median of their
# ratios over interleaved rounds, and korvel's peak resident memory as a multiple of the map.
#
#   bash bench/run.sh [ROUNDS]       (ROUNDS for the 200 MB map, default 11; smaller maps get more)
#
# The maps go to $KORVEL_BENCH_DIR, default /dev/shm, which must be a tmpfs so that only CPU
# and memory are measured. They are removed at the end. $KORVEL_EXE, when set, is measured in
# place of the korvel just built (an earlier build, for a comparison).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-11}
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=ON \
  >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

base=${KORVEL_BENCH_DIR:-/dev/shm}
if [[ "$(stat -f -c %T "$base")" != tmpfs ]]; then
  echo "warning: $base is not a tmpfs; the figures include the disk" >&2
fi
work=$(mktemp -d "$base/korvel-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

korvel=${KORVEL_EXE:-$build/korvel}
echo "$korvel ($(git rev-parse --short HEAD 2>/dev/null || echo '?')), $(nproc) CPUs, maps in $base"
for size in 1 20 200; do
  "$build/bench/korvel_genmap" 1 "$size" "$work/pristine.map"
  case $size in
    1) n=$((rounds * 4 + 1)) ;;
    20) n=$((rounds * 2 + 1)) ;;
    *) n=$rounds ;;
  esac
  "$build/bench/korvel_measure" "$korvel" "$work/pristine.map" "$work" "$n"
  rm -f "$work/pristine.map"
done
