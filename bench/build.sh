# Sourced by the benchmark scripts, from the project's root: builds korvel and the benchmark tools
# for release into $build.
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=ON \
  >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
