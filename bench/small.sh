#!/usr/bin/env bash
# Times -r over a tree of small maps (MAPS maps of about 1 KB in 100 folders of two levels) with
# -j 1 and with the default jobs, on a tmpfs and on the disk, against cp -r of the same tree (on
# the disk cp -r then sync, since korvel's run ends with its maps on the disk), in interleaved
# rounds on a fresh copy each; then counts the system calls per map of each (strace -c -f over
# 200 maps in two folders) beside cp -r's.
#
#   bash bench/run.sh small [MAPS] [ROUNDS]     (default 10000 maps, 3 rounds)
#
# Prints each round's times and ratios, then the median and range of each ratio over the rounds.
# The tmpfs folder is $KORVEL_BENCH_DIR (default /dev/shm); the disk folder is
# $KORVEL_BENCH_DISK_DIR (default build/bench-disk), which must not be a tmpfs. Both are removed
# at the end. $KORVEL_EXE, when set, is timed in place of the korvel just built.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build.sh

maps=${1:-10000}
rounds=${2:-3}
korvel=$(realpath "${KORVEL_EXE:-$build/korvel}")

bench_folders small

echo "$korvel ($(git rev-parse --short HEAD 2>/dev/null || echo '?')), $(nproc) CPUs, $maps maps"
"$build/bench/korvel_genmap" 1 0.001 "$shm/one.map" plain
for ((i = 0; i < maps; i++)); do
  folder=$shm/pristine/ep$((i % 10))/part$((i / 10 % 10))
  [[ -d $folder ]] || mkdir -p "$folder"
  cp "$shm/one.map" "$folder/m$i.map"
done
cp -a "$shm/pristine" "$disk/pristine"

# Prints the seconds that korvel with the options given (or, for "cp", cp -r) took over a fresh
# copy of the tree in $1; on the disk, the copy is synced first and the copy made by cp after.
timed() {
  local where=$1
  shift
  rm -rf "$where/work"
  [[ ${1:-} == cp ]] || cp -a "$where/pristine" "$where/work"
  [[ $where == "$disk" ]] && sync
  local start end
  start=$(date +%s.%N)
  if [[ ${1:-} == cp ]]; then
    cp -r "$where/pristine" "$where/work"
    [[ $where == "$disk" ]] && sync
  else
    "$korvel" -q "$@" -r "$where/work" >/dev/null
  fi
  end=$(date +%s.%N)
  awk -v end="$end" -v start="$start" 'BEGIN { printf "%.4f\n", end - start }'
}

# The median and the range of the numbers given.
summary() {
  printf '%s\n' "$@" | sort -g |
    awk '{a[NR] = $1} END {printf "median %.3f (%.3f to %.3f)", a[int((NR + 1) / 2)], a[1], a[NR]}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a / b }'; }

for place in tmpfs disk; do
  where=$shm
  [[ $place == disk ]] && where=$disk
  one=() all=() cps=()
  for ((r = 1; r <= rounds; r++)); do
    c=$(timed "$where" cp)
    a=$(timed "$where" -j 1)
    b=$(timed "$where")
    printf '%-5s round %d  cp -r%s %6.3f s  -j 1 %6.3f s (%5.2f x)  default %6.3f s (%5.2f x)\n' \
      "$place" "$r" "$([[ $place == disk ]] && echo ' + sync')" "$c" "$a" "$(ratio "$a" "$c")" \
      "$b" "$(ratio "$b" "$c")"
    one+=("$(ratio "$a" "$c")") all+=("$(ratio "$b" "$c")") cps+=("$c")
  done
  echo "$place  cp -r $(summary "${cps[@]}") s   -j 1 / cp: $(summary "${one[@]}")   default / cp: $(summary "${all[@]}")"
done

# System calls per map, every thread's, over 200 maps in two folders: the run's start and end are
# shared among them.
if command -v strace >/dev/null; then
  rm -rf "$shm/calls"
  mkdir -p "$shm/calls/a" "$shm/calls/b"
  for ((i = 0; i < 100; i++)); do
    cp "$shm/one.map" "$shm/calls/a/m$i.map"
    cp "$shm/one.map" "$shm/calls/b/m$i.map"
  done
  calls() {
    rm -rf "$shm/work" "$shm/counts"
    [[ ${1:-} == cp ]] || cp -a "$shm/calls" "$shm/work"
    if [[ ${1:-} == cp ]]; then
      strace -f -c -o "$shm/counts" cp -r "$shm/calls" "$shm/work"
    else
      strace -f -c -o "$shm/counts" "$korvel" -q "$@" -r "$shm/work" >/dev/null
    fi
    awk '$NF == "total" { printf "%.1f", $4 / 200 }' "$shm/counts"
  }
  echo "system calls per map (strace -c -f, 200 maps): cp -r $(calls cp)   -j 1 $(calls -j 1)" \
    "  default $(calls)"
fi
