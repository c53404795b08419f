// Micro-benchmarks of the token reader and the conversion on text held in memory, so they show
// the conversion's own cost without the file system's.
#include <benchmark/benchmark.h>

#include <string>

#include "common/common.h"
#include "tests/support/mapgen.h"
#include "tool/conversion.h"

namespace korvel {
namespace {

constexpr std::size_t kTextBytes = 8 << 20;

const std::string& GeneratedMap() {
  static const std::string map = bench::GenerateMap(1, kTextBytes);
  return map;
}

// The generated map with every number written with a fraction, which no face line written the
// usual way has: it takes the general, token by token path.
const std::string& FractionalMap() {
  static const std::string map = [] {
    std::string plain = bench::GenerateMap(1, kTextBytes);
    std::string out;
    out.reserve(plain.size() * 3 / 2);
    for (std::size_t i = 0; i < plain.size(); ++i) {
      out += plain[i];
      bool digitEnds = plain[i] >= '0' && plain[i] <= '9' && i + 1 < plain.size() &&
                       (plain[i + 1] == ' ' || plain[i + 1] == '\n');
      if (digitEnds) out += ".5";
    }
    return out;
  }();
  return map;
}

void TokenReader(benchmark::State& state) {
  const std::string& map = GeneratedMap();
  korvel::TokenReader reader;  // the class, not this benchmark
  for (auto _ : state) {
    reader.BeginTokens(map.c_str());
    std::size_t tokens = 0;
    while (reader.NextToken(true)) ++tokens;
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * map.size()));
}
BENCHMARK(TokenReader)->Unit(benchmark::kMillisecond);

// Converts a whole text into memory; the sink keeps its room from one round to the next.
void Convert(benchmark::State& state, const std::string& map) {
  std::string sink;
  Conversion conversion;
  for (auto _ : state) {
    sink.clear();
    int result = conversion.ConvertText(map.c_str(), &sink);
    if (result != 0) state.SkipWithError("the generated map did not convert");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * map.size()));
}

void ConvertPlainFaces(benchmark::State& state) { Convert(state, GeneratedMap()); }
BENCHMARK(ConvertPlainFaces)->Unit(benchmark::kMillisecond);

void ConvertFractionalFaces(benchmark::State& state) { Convert(state, FractionalMap()); }
BENCHMARK(ConvertFractionalFaces)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
