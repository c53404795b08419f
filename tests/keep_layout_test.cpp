// Keep-layout (-k): the map's own text with only each face line's flags replaced. These tests hold
// it to the default conversion, which must accept and report the same, and to the new form, which
// its result must read back as; and its direct paths to its token by token reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "tests/support/mapgen.h"
#include "tests/support/open_map.h"
#include "tests/support/streamed.h"
#include "tests/support/support.h"
#include "tool/conversion.h"
#include "tool/entity.h"
#include "tool/forms.h"
#include "tool/tokens.h"

namespace korvel {
namespace {

// A text wholly in the five-number form, as every conversion writes it.
// In the five-number form, or with no face line at all, which every form reads alike.
bool InNewForm(const std::string& text) {
  const FormCheck form = NewFormOf(text.c_str());
  return form == FormCheck::kConverted || form == FormCheck::kNoFaceLines;
}

struct Outcome {
  int result = 0;  // ConvertEntities' result; 1 when a fatal error ended the text
  std::string output;
  std::string message;
  int line = 0;
  int entities = 0;
};

bool operator==(const Outcome& a, const Outcome& b) {
  return a.result == b.result && a.output == b.output && a.message == b.message &&
         a.line == b.line && a.entities == b.entities;
}

enum class Path { kTokens, kPortable, kWide };

Outcome ConvertIn(const char* text, bool keep, Path path,
                  std::size_t writerBuffer = TextWriter::kBufferSize) {
  Conversion converter(ConversionOptions{.wideFacePath = path == Path::kWide,
                                         .directFacePath = path != Path::kTokens});
  converter.keepLayout = keep;
  converter.outputFile.SetBufferSize(writerBuffer);
  Outcome outcome;
  try {
    outcome.result = converter.ConvertText(text, &outcome.output);
  } catch (const FatalErrorExit& fatal) {
    outcome.result = 1;
    outcome.message = fatal.message;
  }
  outcome.line = converter.reader.tokenLine;
  outcome.entities = converter.entityCount;
  return outcome;
}

// The keep-layout conversion of `text` (up to its first NUL), the same by every path there is.
Outcome Keep(const std::string& text, std::size_t writerBuffer = TextWriter::kBufferSize) {
  Outcome tokens = ConvertIn(text.c_str(), true, Path::kTokens, writerBuffer);
  EXPECT_TRUE(ConvertIn(text.c_str(), true, Path::kPortable, writerBuffer) == tokens) << text;
  if (WideFacePathAvailable()) {
    EXPECT_TRUE(ConvertIn(text.c_str(), true, Path::kWide, writerBuffer) == tokens) << text;
  }
  return tokens;
}

Outcome Default(const std::string& text) { return ConvertIn(text.c_str(), false, Path::kPortable); }

using test::Brush;

const std::string kPoints = "( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) ";

TEST(KeepLayout, OnlyTheFlagsChange) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      // Every flags value, and flags of every spelling.
      {kPoints + "W 16 -8 0\n", kPoints + "W 16 -8 0 1 1\n"},
      {kPoints + "W 16 -8 1\n", kPoints + "W 16 -8 90 -1 1\n"},
      {kPoints + "W 16 -8 2\n", kPoints + "W 16 -8 0 -1 1\n"},
      {kPoints + "W 16 -8 3\r\n", kPoints + "W 16 -8 90 -1 -1\r\n"},
      {kPoints + "W 16 -8 4\n", kPoints + "W 16 -8 0 1 -1\n"},
      {kPoints + "W 16 -8 5\n", kPoints + "W 16 -8 90 1 1\n"},
      {kPoints + "W 16 -8 6\n", kPoints + "W 16 -8 0 -1 -1\n"},
      {kPoints + "W 16 -8 7\n", kPoints + "W 16 -8 90 1 -1\n"},
      {kPoints + "W 16 -8 -1\n", kPoints + "W 16 -8 90 1 -1\n"},
      {kPoints + "W 16 -8 0013\n", kPoints + "W 16 -8 90 1 1\n"},
      {kPoints + "W 16 -8 6.9\n", kPoints + "W 16 -8 0 -1 -1\n"},
      {kPoints + "W 16 -8 +3\n", kPoints + "W 16 -8 90 -1 -1\n"},
      {kPoints + "W 16 -8 x\n", kPoints + "W 16 -8 0 1 1\n"},
      // Numbers as written, spacing, comments and trailing spaces after the flags.
      {"( 12.5 -0 1e3 ) ( 007 .5 -0.25 ) ( 4. +3 -1.5E-05 ) W 0.000000 -16.5 1\n",
       "( 12.5 -0 1e3 ) ( 007 .5 -0.25 ) ( 4. +3 -1.5E-05 ) W 0.000000 -16.5 90 -1 1\n"},
      {"  (\t1  2 3 ) ( 4 5 6 ) ( 7 8 9 )\x01W 10 11 4 // note\r\n",
       "  (\t1  2 3 ) ( 4 5 6 ) ( 7 8 9 )\x01W 10 11 0 1 -1 // note\r\n"},
      {kPoints + "W 1 2 3   \t\n", kPoints + "W 1 2 90 -1 -1   \t\n"},
      // Quoted tokens stay quoted; one replaced that a token follows at once keeps them apart.
      {kPoints + "\"my tex\" \"1\" 2 \"3\"\n", kPoints + "\"my tex\" \"1\" 2 90 -1 -1\n"},
      {kPoints + "W 1 2 \"3\"// c\n", kPoints + "W 1 2 90 -1 -1 // c\n"},
      // What the new form would not read back is written as the default conversion writes it.
      {"(x 1 2 3 )) ( 4 5 6 ) ( 7 8 9 ) W 10 11 4\n",
       "( 1 2 3 ) ( 4 5 6 ) ( 7 8 9 ) W 10 11 0 1 -1\n"},
      {"( 1.2.3 12abc - ) ( 5-3 --5 . ) ( 0x10 1e 2147483647e9 ) W \"\"\"7\" 0\n",
       "( 1 12 0 ) ( 5 0 0 ) ( 0 1 2147483647e9 ) W 0 \"7\" 0 1 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Outcome outcome = Keep(Brush(c.in));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.output, Brush(c.out));
    EXPECT_EQ(outcome.line, Default(Brush(c.in)).line);
  }
}

TEST(KeepLayout, ATokenAfterAFaceLineOnItsLineGoesToALineOfItsOwn) {
  const std::string face = kPoints + "W 1 2 3";
  const std::string kept = kPoints + "W 1 2 90 -1 -1";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"{\n{\n" + face + " " + face + "\n}\n}\n", "{\n{\n" + kept + " \n" + kept + "\n}\n}\n"},
      {"{\r\n{\r\n" + face + " }\r\n}\r\n", "{\r\n{\r\n" + kept + " \r\n}\r\n}\r\n"},
      // The line end is the one written last; none yet is a line feed.
      {"{ { " + face + " } }", "{ { " + kept + " \n} }"},
      {"{\r\n{ " + face + "  " + face + "\n}x\n}\n",
       "{\r\n{ " + kept + "  \r\n" + kept + "\n}\n}\n"},
      {"{\n{\n" + kPoints + "W 1 2 \"3\"" + face + "\n}\n}\n",
       "{\n{\n" + kept + "\n" + kept + "\n}\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Outcome outcome = Keep(c.in);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.output, c.out);
    EXPECT_TRUE(InNewForm(outcome.output));
  }
}

// A quoted token that closes a brush, as any token beginning with "}" does, is written as "}"
// with the line ends it held: here the text's one CR LF, without which the text would be read
// again as one whose lines end in CR alone, the comment ending at its CR and the quote after it
// running to the end.
TEST(KeepLayout, AQuotedBraceThatSpansLinesKeepsItsLineEnds) {
  const std::string in = "{\r{\r\"}m\r\n\"\r}\r// a\r\" b\r";
  Outcome outcome = Keep(in);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.output, "{\r{\r}\r\n\r}\r// a\r\" b\r");
  EXPECT_TRUE(InNewForm(outcome.output));
  EXPECT_EQ(outcome.line, Default(in).line);
  // A face line's mark keeps the line whole.
  const std::string face = "{\n{\n\"(\n\" 1 2 3 ) ( 4 5 6 ) ( 7 8 9 ) W 1 2 3\n}\n}\n";
  outcome = Keep(face);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.output, "{\n{\n( 1 2 3 ) ( 4 5 6 ) ( 7 8 9 ) W 1 2 90 -1 -1\n}\n}\n");
  EXPECT_TRUE(InNewForm(outcome.output));
}

// After a fault, the output holds the text up to where the reading stopped, converted; the same
// by every path, and whatever the buffers (see the streamed tests below).
TEST(KeepLayout, WhatAFaultLeaves) {
  const std::string before = "// c\n{\n\"k\" \"v\"\n{\n" + kPoints + "W 0 0 1\n";
  const std::string kept = "// c\n{\n\"k\" \"v\"\n{\n" + kPoints + "W 0 0 90 -1 1\n";
  struct Case {
    std::string rest, output, message;
    int result;
  };
  const std::vector<Case> cases = {
      {"( 0 0 0 ) ( 1 0 0 ) 0 1 0 ) W 0 0 0\n}\n}\n", "( 0 0 0 ) ( 1 0 0 ) 0", "", -1},
      {"( 0 0 0 ) ( 1 0 0 )\n", "( 0 0 0 ) ( 1 0 0 )", "Line 6 is incomplete", 1},
      {"( 0 0 0 ) ( 1 0 0 ) // x\n", "( 0 0 0 ) ( 1 0 0 ) ", "Line 6 is incomplete\n", 1},
      {"}\n\"" + std::string(130, 'v') + "\"\n", "}\n\"" + std::string(128, 'v'),
       "Token too large on line 7", 1},
      {"}\n", "}\n", "ParseEntity: EOF without closing brace", 1},
      {"}\n}\nx\n", "}\n}\nx", "ParseEntity: { not found", 1},
      {"}\n\"open\n", "}\n\"open\n", "EOF inside quoted token", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    Outcome outcome = Keep(before + c.rest);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.output, kept + c.output);
    EXPECT_EQ(outcome.message, Default(before + c.rest).message);
  }
  // A face line that the text's end cuts just after its "(", where little of the text is left to
  // read, before and after what was written last.
  for (const std::string& text : {std::string("{\n{\n( 1"), std::string(40, '\n') + "{\n{\n( 1"}) {
    Outcome outcome = Keep(text);
    EXPECT_EQ(outcome.message, Default(text).message);
    EXPECT_EQ(outcome.output, text);
  }
}

// --- The new form read back, for comparing what both conversions mean. ---

struct Face {
  std::vector<std::int32_t> numbers;  // nine coordinates, then offsets, rotation and scales
  std::string texture;
  bool operator==(const Face&) const = default;
};
struct Entity {
  std::vector<std::vector<Face>> brushes;
  std::multiset<std::pair<std::string, std::string>> pairs;
  bool operator==(const Entity&) const = default;
};

// Reads a text that InNewForm accepts, by the token reader's rules; numbers by their
// integer part.
std::vector<Entity> ReadNewForm(const std::string& text) {
  std::vector<std::string> tokens;
  for (std::size_t at = 0; at < text.size() && text[at] != 0;) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c <= ' ') {
      ++at;
    } else if (text.compare(at, 2, "//") == 0) {
      at = text.find('\n', at);
    } else if (c == '"') {
      std::size_t close = text.find('"', at + 1);
      // The default conversion writes a line feed in quotes as CR LF, as every other.
      std::string token = text.substr(at + 1, close - at - 1);
      token.erase(std::remove(token.begin(), token.end(), '\r'), token.end());
      tokens.push_back(token);
      at = close + 1;
    } else {
      std::size_t start = at;
      while (at < text.size() && static_cast<unsigned char>(text[at]) > ' ') ++at;
      tokens.push_back(text.substr(start, at - start));
    }
  }
  std::vector<Entity> entities;
  std::size_t i = 0;
  auto number = [&] {
    std::int32_t value = 0;
    EXPECT_TRUE(ReadNumber(tokens[i++].c_str(), &value));
    return value;
  };
  while (i < tokens.size()) {
    Entity& entity = entities.emplace_back();
    EXPECT_EQ(tokens[i++], "{");
    while (tokens[i] != "}") {
      if (tokens[i] != "{") {
        entity.pairs.emplace(tokens[i], tokens[i + 1]);
        i += 2;
        continue;
      }
      auto& brush = entity.brushes.emplace_back();
      for (++i; tokens[i] != "}";) {
        Face& face = brush.emplace_back();
        for (int point = 0; point < 3; ++point) {
          EXPECT_EQ(tokens[i++], "(");
          for (int axis = 0; axis < 3; ++axis) face.numbers.push_back(number());
          EXPECT_EQ(tokens[i++], ")");
        }
        face.texture = tokens[i++];
        for (int n = 0; n < 5; ++n) face.numbers.push_back(number());
      }
      ++i;
    }
    ++i;
  }
  return entities;
}

// Both conversions of `text` accept it alike and say the same; converted, both read back as the
// new form, meaning the same face by face and pair by pair.
void ExpectSameMeaning(const std::string& text) {
  const Outcome plain = Default(text);
  const Outcome kept = Keep(text);
  ASSERT_EQ(kept.result, plain.result);
  ASSERT_EQ(kept.message, plain.message);
  ASSERT_EQ(kept.line, plain.line);
  ASSERT_EQ(kept.entities, plain.entities);
  if (plain.result != 0) return;
  ASSERT_TRUE(InNewForm(kept.output)) << test::FirstDifference(kept.output, text);
  const std::vector<Entity> keptRead = ReadNewForm(kept.output);
  // The default conversion puts every key and value between quotes as it stands, so one that
  // holds a quote reads back otherwise, if at all; keep-layout leaves it as written.
  bool quoteInPair = false;
  for (const Entity& entity : keptRead) {
    for (const auto& [key, value] : entity.pairs) {
      quoteInPair = quoteInPair || (key + value).find('"') != std::string::npos;
    }
  }
  if (quoteInPair) return;
  ASSERT_TRUE(InNewForm(plain.output));
  ASSERT_TRUE(keptRead == ReadNewForm(plain.output));
}

TEST(KeepLayout, MeansWhatTheDefaultConversionMeansOnGeneratedMaps) {
  using bench::MapKind;
  for (MapKind kind : {MapKind::kPlain, MapKind::kRealLike}) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(seed);
      const std::string map = bench::GenerateMap(seed, 300000, kind);
      ASSERT_NO_FATAL_FAILURE(ExpectSameMeaning(map));
      EXPECT_GT(Keep(map).entities, 10);
    }
  }
}

// Maps made from the test corpus's by random edits of bytes and tokens: most of them fail, and
// those that fail fail alike.
TEST(KeepLayout, MeansWhatTheDefaultConversionMeansOnFuzzedMaps) {
  std::vector<std::string> seeds;
  for (const char* name : {"room.map", "corridor.map", "quoted.map", "comments.map",
                           "longnames.map", "broken.map", "converted.map"}) {
    seeds.push_back(test::ReadFile(std::string(KORVEL_CORPUS) + "/" + name));
  }
  const std::vector<std::string> pieces = {
      "{",          "}",       "(",  ")",   " ",          "\n",   "\r\n", "\t", "\"",
      "//",         "0",       "-0", "1.5", "1e3",        "x",    "(x",   "}x", "-",
      "2147483648", "\"a b\"", "3",  "W",   "( 0 0 0 ) ", "\x01", "."};
  test::Picks pick(4242);
  int converted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    for (std::size_t edits = pick(4) + 1; edits > 0 && !text.empty(); --edits) {
      const std::size_t at = pick(text.size());
      switch (pick(3)) {
        case 0:
          text.erase(at, pick(4) + 1);
          break;
        case 1:
          text.insert(at, pieces[pick(pieces.size())]);
          break;
        default:
          // A space becomes some other spacing, or a token is cut where it stands.
          text[at] = pieces[pick(pieces.size())][0];
      }
    }
    SCOPED_TRACE(text);
    ASSERT_NO_FATAL_FAILURE(ExpectSameMeaning(text));
    if (Default(text).result == 0) ++converted;
  }
  EXPECT_GT(converted, 400);
}

// Random face lines of the forms the direct paths take and refuse, each kept by them as by the
// token by token reading.
TEST(KeepLayout, RandomLinesKeptAlikeByEveryPath) {
  // clang-format off
  const std::vector<std::string> numbers = {
      "0", "7", "-7", "4096", "-4096", "1234567", "-00", "007", "-0", "12.5", "-.5", ".", "-",
      "1.", "1..2", "1-", "+3", "x", "999999999", "2147483647", "-2147483648", "2147483648",
      "12345678901234", "1e3", "0.000000", "--1", "-.", ".5."};
  // clang-format on
  test::RandomFaceLines lines(numbers);
  for (int round = 0; round < 3000; ++round) {
    const std::string line = lines.Next();
    SCOPED_TRACE(line);
    ASSERT_NO_FATAL_FAILURE(ExpectSameMeaning(Brush(line + line)));
  }
}

// --- Read from a file through a small buffer, with blocks read ahead. ---

Outcome KeepStreamedWith(const test::ScratchDir& dir, const std::string& text,
                         std::size_t bufferSize, Path path) {
  test::WriteFile(dir / "f.map", text);
  test::OpenMap map = test::OpenForReading(dir / "f.map");
  Conversion converter(ConversionOptions{.wideFacePath = path == Path::kWide,
                                         .directFacePath = path != Path::kTokens});
  converter.keepLayout = true;
  converter.source.SetBufferSize(bufferSize);
  converter.source.OpenFile(map.file, map.length, map.identity);
  Outcome outcome;
  outcome.result = test::ConvertFromSource(converter, &outcome.output, &outcome.message);
  outcome.line = converter.reader.tokenLine;
  outcome.entities = converter.entityCount;
  return outcome;
}

void ExpectStreamedAsInMemory(const test::ScratchDir& dir, const std::string& text,
                              std::size_t bufferSize) {
  const Outcome inMemory = Keep(text);
  for (Path path : {Path::kTokens, Path::kPortable, Path::kWide}) {
    if (path == Path::kWide && !WideFacePathAvailable()) continue;
    Outcome streamed = KeepStreamedWith(dir, text, bufferSize, path);
    ASSERT_EQ(streamed.result, inMemory.result);
    ASSERT_EQ(streamed.message, inMemory.message);
    ASSERT_TRUE(streamed.output == inMemory.output)
        << test::FirstDifference(streamed.output, inMemory.output);
    ASSERT_EQ(streamed.line, inMemory.line);
  }
}

// Wherever the buffer's end falls: in a face line, a comment, a quoted token across lines, a
// token replaced, CR LF; and whatever ends the text.
TEST(KeepLayout, ReadThroughABufferAsTheWholeText) {
  test::ScratchDir dir;
  std::string body;
  for (int i = 0; body.size() < TextSource::kMinBufferSize + 200; ++i) {
    std::string n = std::to_string(i);
    body += "// entity " + n + "\r\n{\r\n\"k" + n + "\" \"a long value\nover two lines " + n +
            "\"\r\n{\r\n( " + n + " 0 0 ) ( 0 -" + n + " 0 ) ( 0 0 1.5 ) W" + n + " 1 -2 " +
            std::to_string(i % 9) + "\r\n( 1 2 3 ) ( 4 5 6 ) ( 7 8 9 ) \"q " + n +
            "\" 0 0 \"3\"\n(x 0 0 0 )\t( 0 0 0 )  ( 0 0 0 ) " + std::string(i % 127 + 1, 'N') +
            " -0 0x7 1 " + kPoints + "W 1 2 3\n}\n}\n/\n";
  }
  const std::string endings[] = {
      "",
      "{\n\"k\" \"" + std::string(128, 'v') + "\"\n}\n",
      "{\n{\n( 0 0 0 ) ( 1 0 0 ) 0 1 0 ) W 0 0 0\n}\n}\n",
      "{\n\"k\"\n",
      "{\n\"k\" \"never closed",
      std::string("{\n}\n\0{ junk after a NUL", 23),
  };
  for (const std::string& ending : endings) {
    const std::string text = body + ending;
    for (std::size_t size = TextSource::kMinBufferSize; size < TextSource::kMinBufferSize + 300;
         size += 3) {
      SCOPED_TRACE(testing::Message() << "buffer " << size << ", ending " << ending.size());
      ASSERT_NO_FATAL_FAILURE(ExpectStreamedAsInMemory(dir, text, size));
    }
  }
}

// Maps many buffers long, whose face lines the threads that read blocks ahead convert, several
// brushes' lines at a time.
TEST(KeepLayout, LongMapsReadAheadAsInMemory) {
  test::ScratchDir dir;
  for (bench::MapKind kind : {bench::MapKind::kPlain, bench::MapKind::kRealLike}) {
    const std::string map = bench::GenerateMap(7, std::size_t{3} << 20, kind);
    for (std::size_t size : {std::size_t{65537}, TextSource::kBufferSize}) {
      SCOPED_TRACE(size);
      ASSERT_NO_FATAL_FAILURE(ExpectStreamedAsInMemory(dir, map, size));
    }
  }
}

}  // namespace
}  // namespace korvel
