#!/usr/bin/env bash
# Builds korvel for release, generates maps of both kinds (plain and real-like, see mapgen.h) on
# tmpfs, and prints for each korvel's median wall time and throughput, cat's median on the same
# file, the median of their ratios over interleaved rounds, and korvel's peak resident memory as a
# multiple of the map.
#
#   bash bench/run.sh [ROUNDS]          (ROUNDS for the 200 MB map, default 11; smaller maps get more)
#   bash bench/run.sh instructions [MB] (instructions per input byte under callgrind, default 20 MB)
#   bash bench/run.sh batch [MAPS] [ROUNDS]  (a folder of maps one by one and on every processor,
#                                             on a tmpfs and on the disk: see bench/batch.sh)
#
# Each map is converted in the same rounds with -k (--keep-layout) too, on a line of its own.
# $KORVEL_BENCH_SIZES picks the sizes in MB (default "0.001 1 20 200"; 0.001 is a 1 KB map) and
# $KORVEL_BENCH_KINDS the kinds (default "plain real"); $KORVEL_BENCH_OPTIONS, when set, the
# options of that second run in place of -k (empty: none). The maps go to $KORVEL_BENCH_DIR, default
# /dev/shm, which must be a tmpfs so that only CPU and memory are measured. They are removed at the
# end. $KORVEL_EXE, when set, is measured in place of the korvel just built (an earlier build, for
# a comparison).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == batch ]]; then
  shift
  exec bash bench/batch.sh "$@"
fi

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
kinds=${KORVEL_BENCH_KINDS:-plain real}
echo "$korvel ($(git rev-parse --short HEAD 2>/dev/null || echo '?')), $(nproc) CPUs, maps in $base"

if [[ ${1:-} == instructions ]]; then
  # Every instruction of the whole run, start-up included, over the map's bytes: on every thread,
  # and on the one that converts (the first), apart from those that read blocks and convert their
  # face lines ahead.
  # The default conversion, then the one with $KORVEL_BENCH_OPTIONS (default -k).
  size=${2:-20}
  for kind in $kinds; do
    for options in "" "${KORVEL_BENCH_OPTIONS--k}"; do
      "$build/bench/korvel_genmap" 1 "$size" "$work/work.map" "$kind"
      bytes=$(stat -c %s "$work/work.map")
      # shellcheck disable=SC2086  # the options are words
      valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$work/callgrind.out" \
        "$korvel" $options "$work/work.map" >/dev/null 2>&1
      # One file for each thread, callgrind.out-01 for the first.
      total=$(cat "$work"/callgrind.out-* | awk '/^totals:/ { sum += $2 } END { print sum }')
      main=$(awk '/^(summary|totals):/ { print $2; exit }' "$work/callgrind.out-01")
      awk -v kind="$kind${options:+ $options}" -v bytes="$bytes" -v total="$total" -v main="$main" 'BEGIN {
        printf "%-8s %8.1f MB  %12d instructions  %5.2f per input byte (%.2f on the converting thread)\n",
          kind, bytes / 1e6, total, total / bytes, main / bytes }'
      rm -f "$work"/work.* "$work"/callgrind.out*
    done
  done
  exit 0
fi

rounds=${1:-11}
for kind in $kinds; do
  for size in ${KORVEL_BENCH_SIZES:-0.001 1 20 200}; do
    "$build/bench/korvel_genmap" 1 "$size" "$work/pristine.map" "$kind"
    case $size in
      0.001) n=$((rounds * 20 + 1)) ;;
      1) n=$((rounds * 4 + 1)) ;;
      20) n=$((rounds * 2 + 1)) ;;
      *) n=$rounds ;;
    esac
    printf '%-5s ' "$kind"
    # shellcheck disable=SC2086  # the options are words
    "$build/bench/korvel_measure" "$korvel" "$work/pristine.map" "$work" "$n" \
      ${KORVEL_BENCH_OPTIONS--k}
    rm -f "$work/pristine.map"
  done
done
