#!/usr/bin/env bash
# Builds korvel for release, generates maps of both kinds (plain and real-like, see mapgen.h) on
# tmpfs, and prints for each korvel's median wall time and throughput, cat's median on the same
# file, the median of their ratios over interleaved rounds, korvel's peak resident memory as a
# multiple of the map, its processor time and the size it wrote.
#
#   bash bench/run.sh [ROUNDS]          (ROUNDS for the 200 MB map, default 11; smaller maps get more)
#   bash bench/run.sh instructions [MB] (instructions per input byte under callgrind, default 20 MB)
#   bash bench/run.sh batch [MAPS] [ROUNDS]  (a folder of maps one by one and on every processor,
#                                             on a tmpfs and on the disk: see bench/batch.sh)
#   bash bench/run.sh forms [ROUNDS]    (maps of 2 MB in each new form and of each kind, which
#                                        korvel only reads, against cat; default 41 rounds)
#   bash bench/run.sh second [FOLDERS] [ROUNDS]  (-r twice over folders of maps that share their
#                                                names: the second run against the first; see
#                                                bench/second_run.sh)
#   bash bench/run.sh walk [MAPS] [ROUNDS]  (-r over a tree of small maps against the same maps
#                                            named in find's order; default 10000 maps, 11 rounds)
#   bash bench/run.sh bracketed [ROUNDS]  (-b against the default run, and -k -b against -k, on
#                                          each kind and size below; default 11 rounds)
#   bash bench/run.sh small [MAPS] [ROUNDS]  (-r over a tree of 1 KB maps, -j 1 and the default,
#                                             on a tmpfs and on the disk, against cp -r; and the
#                                             system calls per map: see bench/small.sh)
#   bash bench/run.sh tree [ROUNDS]     (a second run over a converted tree of real-like maps
#                                        against cat of all its maps: see bench/tree.sh)
#
# Each map is converted in the same rounds with -k (--keep-layout) too, on a line of its own, with
# its ratios to the default run: wall time, processor time, and wall time per byte written.
# $KORVEL_BENCH_SIZES picks the sizes in MB (default "0.001 1 20 200"; 0.001 is a 1 KB map) and
# $KORVEL_BENCH_KINDS the kinds (default "plain real"); $KORVEL_BENCH_OPTIONS, when set, the
# options of that second run in place of -k (empty: none). The maps go to $KORVEL_BENCH_DIR, default
# /dev/shm, which must be a tmpfs so that only CPU and memory are measured. They are removed at the
# end. $KORVEL_EXE, when set, is measured in place of the korvel just built (an earlier build, for
# a comparison); $KORVEL_BASELINE, when set, is run in the same rounds beside it, on a line of its
# own with korvel's ratios to it.
set -euo pipefail
cd "$(dirname "$0")/.."
# The benchmarks of a script of their own.
case ${1:-} in
  batch | second | small | tree)
    script=$1
    [[ $script == second ]] && script=second_run
    shift
    exec bash "bench/$script.sh" "$@"
    ;;
esac

source bench/build.sh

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

if [[ ${1:-} == forms ]]; then
  # Maps of about 2 MB that korvel only reads, each against cat in the same rounds. The five-number
  # form as korvel writes it: a generated map of each kind, converted first (untimed). The
  # bracketed-axes form with integers and LF line ends, or as editors write it: fractions and
  # "-0" among the numbers, CR LF and a wad value past the old token limit.
  rounds=${2:-41}
  for kind in plain real; do
    "$build/bench/korvel_genmap" 1 2 "$work/pristine.map" "$kind"
    "$korvel" -q "$work/pristine.map" >/dev/null
    rm -f "$work/pristine.old"
    printf '%-12s' "five $kind"
    "$build/bench/korvel_measure" "$korvel" "$work/pristine.map" "$work" "$rounds"
  done
  for kind in plain real; do
    awk -v real="$([[ $kind == real ]] && echo 1 || echo 0)" 'BEGIN {
      end = real ? "\r\n" : "\n"
      printf "// bracketed%s{%s\"classname\" \"worldspawn\"%s", end, end, end
      if (real) printf "\"wad\" \"%0300d\"%s", 0, end
      for (i = 0; i < (real ? 10500 : 12600); i++) {
        printf "{%s", end
        for (f = 0; f < 2; f++) {
          if (real) {
            printf "( %d -0 16 ) ( 0 %d.5 -32 ) ( 128 256 0 ) TEX_%d [ 1 0 0 %d.25 ] [ 0 -1 0 -%d ] 0 1 -1%s",
              -i, i, i % 7, i % 64, i % 32, end
          } else {
            printf "( %d 0 16 ) ( 0 %d -32 ) ( 128 256 0 ) TEX_%d [ 1 0 0 %d ] [ 0 -1 0 -%d ] 0 1 -1%s",
              -i, i, i % 7, i % 64, i % 32, end
          }
        }
        printf "}%s", end
      }
      printf "}%s", end
    }' >"$work/pristine.map"
    printf '%-12s' "axes $kind"
    "$build/bench/korvel_measure" "$korvel" "$work/pristine.map" "$work" "$rounds"
  done
  exit 0
fi

if [[ ${1:-} == walk ]]; then
  # MAPS maps of about 1 KB in 100 folders of two levels, each restored before its timed run.
  maps=${2:-10000} rounds=${3:-11}
  program=$(realpath "$korvel")
  "$build/bench/korvel_genmap" 1 0.001 "$work/one.map" plain
  mkdir -p "$work/pristine"
  for ((i = 0; i < maps; i++)); do
    folder=$work/pristine/ep$((i % 10))/part$((i / 10 % 10))
    mkdir -p "$folder"
    cp "$work/one.map" "$folder/m$i.map"
  done
  timed() {
    rm -rf "$work/tree"
    cp -a "$work/pristine" "$work/tree"
    local start end
    start=$(date +%s.%N)
    (cd "$work" && "$program" "$@" >/dev/null) || { echo "korvel failed" >&2; exit 1; }
    end=$(date +%s.%N)
    awk -v end="$end" -v start="$start" 'BEGIN { printf "%.4f\n", end - start }'
  }
  cp -a "$work/pristine" "$work/tree"
  mapfile -t named < <(cd "$work" && find tree -type f -iname '*.map' | LC_ALL=C sort)
  median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
  walked=() listed=() ratios=()
  for ((r = 0; r < rounds; r++)); do
    a=$(timed -r tree)
    b=$(timed "${named[@]}")
    walked+=("$a") listed+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f\n", a / b }')")
  done
  printf '%d maps  -r %7.3f s   named %7.3f s   -r / named %5.3f (median of %d rounds)\n' \
    "${#named[@]}" "$(median "${walked[@]}")" "$(median "${listed[@]}")" "$(median "${ratios[@]}")" \
    "$rounds"
  exit 0
fi

# Generates the map of `kind` and `size` as pristine.map, and sets n to the rounds for its size.
generate() {
  "$build/bench/korvel_genmap" 1 "$2" "$work/pristine.map" "$1"
  case $2 in
    0.001) n=$((rounds * 20 + 1)) ;;
    1) n=$((rounds * 4 + 1)) ;;
    20) n=$((rounds * 2 + 1)) ;;
    *) n=$rounds ;;
  esac
}

if [[ ${1:-} == bracketed ]]; then
  # Into the bracketed-axes form, beside the same run into the five-number form in each round.
  rounds=${2:-11}
  for kind in $kinds; do
    for size in ${KORVEL_BENCH_SIZES:-0.001 1 20 200}; do
      generate "$kind" "$size"
      for base in "" "--base -k"; do
        printf '%-5s ' "$kind"
        # shellcheck disable=SC2086  # the options are words
        "$build/bench/korvel_measure" $base "$korvel" "$work/pristine.map" "$work" "$n" -b
      done
      rm -f "$work/pristine.map"
    done
  done
  exit 0
fi

rounds=${1:-11}
for kind in $kinds; do
  for size in ${KORVEL_BENCH_SIZES:-0.001 1 20 200}; do
    generate "$kind" "$size"
    printf '%-5s ' "$kind"
    # shellcheck disable=SC2086  # the options are words
    "$build/bench/korvel_measure" "$korvel" "$work/pristine.map" "$work" "$n" \
      ${KORVEL_BENCH_OPTIONS--k}
    rm -f "$work/pristine.map"
  done
done
