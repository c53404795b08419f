# Sourced by the benchmark scripts, from the project's root: builds korvel and the benchmark tools
# for release into $build.
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=ON \
  >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# A folder for the benchmark NAME on the tmpfs ($shm) and one on the disk ($disk), both removed at
# the exit; a warning where the disk's folder is a tmpfs after all.
bench_folders() {
  shm=$(mktemp -d "${KORVEL_BENCH_DIR:-/dev/shm}/korvel-$1-XXXXXX")
  mkdir -p "${KORVEL_BENCH_DISK_DIR:-build/bench-disk}"
  disk=$(mktemp -d "${KORVEL_BENCH_DISK_DIR:-build/bench-disk}/korvel-$1-XXXXXX")
  trap 'rm -rf "$shm" "$disk"' EXIT
  if [[ "$(stat -f -c %T "$disk")" == tmpfs ]]; then
    echo "warning: $disk is a tmpfs; the disk figures are not the disk's" >&2
  fi
}
