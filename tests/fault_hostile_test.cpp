// Hostile maps: huge, deep, random or empty. Each must end with the error or the result the map
// format gives, without a crash, in bounded time and memory.
//
// Figures, release build on a shared machine (wall time and peak memory, median of 3 runs):
//   200 MB quoted token       0.21 s, 204 MB peak (the text is held whole, nothing more)
//   10 million "{" lines      0.02 s,  23 MB peak (the parse stops at the first brush)
//   1 MiB of random bytes     0.00 s,   4.7 MB peak
//   empty map, comments only  0.00 s,   3.7 MB peak
// Memory follows the map's size and time its length; nothing grows with nesting, as nothing
// recurses.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "tests/support/fault.h"
#include "tests/support/support.h"

namespace korvel::test {
namespace {

// Hands a map's bytes, in pieces, to the sink; maps too large to hold twice are never whole.
using Producer = std::function<void(const std::function<void(std::string_view)>&)>;

Producer Repeated(std::string head, std::string unit, std::size_t count) {
  return [=](const std::function<void(std::string_view)>& sink) {
    sink(head);
    std::string block;
    for (int i = 0; i < 4096; ++i) block += unit;
    std::size_t left = count;
    for (; left >= 4096; left -= 4096) sink(block);
    for (; left > 0; --left) sink(unit);
  };
}

Producer RandomBytes(std::size_t count, unsigned seed) {
  return [=](const std::function<void(std::string_view)>& sink) {
    std::mt19937 generator(seed);
    std::string block(count, '\0');
    for (char& byte : block) byte = static_cast<char>(generator() & 0xFF);
    sink(block);
  };
}

void WriteProduced(const std::string& path, const Producer& produce) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  produce([&](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), file); });
  ASSERT_EQ(std::fclose(file), 0);
}

// True when the file holds exactly the produced bytes.
bool HoldsProduced(const std::string& path, const Producer& produce) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bool same = true;
  std::string got;
  produce([&](std::string_view piece) {
    got.resize(piece.size());
    if (!same || std::fread(got.data(), 1, piece.size(), file) != piece.size() || got != piece) {
      same = false;
    }
  });
  same = same && std::fgetc(file) == EOF;
  std::fclose(file);
  return same;
}

struct Hostile {
  const char* name;
  Producer map;
  std::string out;  // after the banner and the map's heading
  int status;
  Files others;          // every other file afterwards
  bool converted;        // the map was replaced: then its original is at a.old
  std::string afterMap;  // and this is what stands at a.map
};

std::vector<Hostile> HostileMaps() {
  return {
      // The token reader gives up at the 128th byte; the rest of the text is never looked at.
      {"QuotedTokenOf200MB",
       Repeated("\"", "x", 200u << 20),
       Fatal("Token too large on line 1"),
       1,
       {{"a.tmp", ""}},
       false,
       ""},
      {"UnterminatedQuotedToken",
       Repeated("{\n\"message\" \"never closed\n", "", 0),
       Fatal("EOF inside quoted token"),
       1,
       {{"a.tmp", "{\r\n"}},
       false,
       ""},
      // The second "{" opens a brush whose face line must begin with "(".
      {"TenMillionOpeningBraces",
       Repeated("", "{\n", 10'000'000),
       "Error parsing a.map\n",
       1,
       {{"a.tmp", "{\r\n{\r\n"}},
       false,
       ""},
      {"RandomBytes",
       RandomBytes(1 << 20, 1),
       Fatal("ParseEntity: { not found"),
       1,
       {{"a.tmp", ""}},
       false,
       ""},
      {"RandomBytesInsideABrush",
       [](const auto& sink) {
         sink("{\n{\n( 0 0 0 ) ( 1 1 1 ) ");
         RandomBytes(1 << 20, 2)(sink);
       },
       "Error parsing a.map\n",
       1,
       {{"a.tmp", "{\r\n{\r\n"}},
       false,
       ""},
      // Its conversion gives it back as it is: there is nothing to replace.
      {"EmptyMap", Repeated("", "", 0), "a.map is already converted\n", 0, {}, false, ""},
      {"OnlyComments",
       Repeated("// nothing here\n", "\t// still nothing\r\n", 1000),
       "    0 entities\n",
       0,
       {},
       true,
       ""},
  };
}

class HostileInput : public testing::TestWithParam<Hostile> {};

TEST_P(HostileInput, EndsAsTheFormatSays) {
  const Hostile& hostile = GetParam();
  ScratchDir dir;
  WriteProduced(dir / "a.map", hostile.map);
  RunOptions options;
  options.killAfterMicroseconds = 300'000'000;  // a run that does not end fails, not hangs
  RunResult run = RunKorvel(dir.path(), {"a.map"}, options);
  EXPECT_EQ(run.out, kBanner + Heading("a.map") + hostile.out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, hostile.status);

  std::string original = hostile.converted ? "a.old" : "a.map";
  EXPECT_TRUE(HoldsProduced(dir / original, hostile.map)) << original << " is not the map";
  Files others = Snapshot(dir.path());
  others.erase(original);
  if (hostile.converted) {
    EXPECT_EQ(others["a.map"], hostile.afterMap);
    others.erase("a.map");
  }
  EXPECT_EQ(others, hostile.others);
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileInput, testing::ValuesIn(HostileMaps()), ByName());

void PrintTo(const Hostile& hostile, std::ostream* out) { *out << hostile.name; }

}  // namespace

}  // namespace korvel::test
