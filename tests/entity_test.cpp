#include "tool/entity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/common.h"
#include "tests/support/fatal.h"
#include "tests/support/support.h"
#include "tool/conversion.h"
#include "tool/cycle.h"
#include "tool/tokens.h"

namespace korvel {
namespace {

using test::Crlf;
using test::FatalMessage;

struct Outcome {
  int result = 0;  // ConvertEntities: 0 when every entity converted, -1 at a malformed brush
  int entities = 0;
  std::string output;
};

// Converts `text` (read up to its first NUL byte) into memory, through `converter`.
Outcome Convert(const std::string& text, Conversion& converter) {
  Outcome conversion;
  conversion.result = converter.ConvertText(text.c_str(), &conversion.output);
  conversion.entities = converter.entityCount;
  return conversion;
}

Outcome Convert(const std::string& text) {
  Conversion converter;
  return Convert(text, converter);
}

// Converts a text that ends in a fatal error; `output` gets what was written before it.
std::string ConvertToFatal(const std::string& text, std::string* output, Conversion& converter) {
  output->clear();
  return FatalMessage([&] { converter.ConvertText(text.c_str(), output); });
}

std::string ConvertToFatal(const std::string& text, std::string* output) {
  Conversion converter;
  return ConvertToFatal(text, output, converter);
}

struct FaceCase {
  std::string in;
  std::optional<std::string> out;  // none: the face line is malformed
};

TEST(ConvertBrush, FaceLines) {
  const std::string p = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) ";
  const std::string name31(31, 'T'), name32(32, 'U'), name127(127, 'V');
  const FaceCase cases[] = {
      // The flags table, and only the three lowest bits counting.
      {p + "W 4 8 0", p + "W 4 8 0 1 1"},
      {p + "W 4 8 1", p + "W 4 8 90 -1 1"},
      {p + "W 4 8 2", p + "W 4 8 0 -1 1"},
      {p + "W 4 8 3", p + "W 4 8 90 -1 -1"},
      {p + "W 4 8 4", p + "W 4 8 0 1 -1"},
      {p + "W 4 8 5", p + "W 4 8 90 1 1"},
      {p + "W 4 8 6", p + "W 4 8 0 -1 -1"},
      {p + "W 4 8 7", p + "W 4 8 90 1 -1"},
      {p + "W 4 8 9", p + "W 4 8 90 -1 1"},
      {p + "W 4 8 14", p + "W 4 8 0 -1 -1"},
      {p + "W 4 8 -1", p + "W 4 8 90 1 -1"},
      {p + "W 4 8 -8", p + "W 4 8 0 1 1"},
      {p + "W 4 8 -3", p + "W 4 8 90 1 1"},
      {p + "W 4 8 2147483647", p + "W 4 8 90 1 -1"},
      {p + "W 4 8 -2147483648", p + "W 4 8 0 1 1"},
      // Numbers: the integer part only, one sign, digits up to the first other byte.
      {"( 1.9 -0.5 -1.5 ) ( +3 -0 007 ) ( 12abc abc - ) W 3.75 -2.5 1.9",
       "( 1 0 -1 ) ( 3 0 7 ) ( 12 0 0 ) W 3 -2 90 -1 1"},
      {"( +-5 -+5 1e3 ) ( 0x10 5- .5 ) ( 1,5 2/3 9) ) W 0 0 0",
       "( 0 0 1 ) ( 0 5 0 ) ( 1 2 9 ) W 0 0 0 1 1"},
      {"( \" 12\" \"\t\n\v\f\r-7\" \"\" ) ( 1 2 3 ) ( 4 5 6 ) W 0 0 0",
       "( 12 -7 0 ) ( 1 2 3 ) ( 4 5 6 ) W 0 0 0 1 1"},
      // The limits of 32 bits, and one past them.
      {"( 2147483647 -2147483648 0002147483647 ) ( 0 0 0 ) ( 0 0 0 ) W 2147483647 -2147483648 0",
       "( 2147483647 -2147483648 2147483647 ) ( 0 0 0 ) ( 0 0 0 ) W 2147483647 -2147483648 0 1 1"},
      {"( 2147483648 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0", std::nullopt},
      {"( 0 0 0 ) ( 0 0 0 ) ( 0 0 -2147483649 ) W 0 0 0", std::nullopt},
      {"( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 99999999999999999999 0 0", std::nullopt},
      {"( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 -2147483649 0", std::nullopt},
      {"( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 4294967297", std::nullopt},
      {"( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 -4294967295", std::nullopt},
      // Out of range ends the line at once: reading on would run into the line's end.
      {"( 0 0 99999999999", std::nullopt},
      {"( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 99999999999", std::nullopt},
      // Spacing of the input is not kept.
      {"(\t1   2\r3 )( 4 5 6 )\t( 7 8 9 )  W\t0 0 0\r", std::nullopt},
      {"(\t1   2\r3 ) ( 4 5 6 )\t( 7 8 9 )  W\t0 0 0\r",
       "( 1 2 3 ) ( 4 5 6 ) ( 7 8 9 ) W 0 0 0 1 1"},
      // Only the first character of "(" and ")" is looked at.
      {"(9 1 2 3 ) ( 4 5 6 )x (( 7 8 9 )) W 0 0 0", "( 1 2 3 ) ( 4 5 6 ) ( 7 8 9 ) W 0 0 0 1 1"},
      {"(0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0", std::nullopt},
      {"0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0", std::nullopt},
      {"( 0 0 0 0 ( 0 0 0 ) ( 0 0 0 ) W 0 0 0", std::nullopt},
      {"( 0 0 0 ) 0 0 0 ) ( 0 0 0 ) W 0 0 0", std::nullopt},
      {"( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ] W 0 0 0", std::nullopt},
      {"{ 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0", std::nullopt},
      // Texture names: any token, kept whole, written bare where that reads back as the same
      // one token and quoted where it would not.
      {p + name31 + " 1 2 0", p + name31 + " 1 2 0 1 1"},
      {p + name32 + " 1 2 0", p + name32 + " 1 2 0 1 1"},
      {p + name127 + " 1 2 0", p + name127 + " 1 2 0 1 1"},
      {p + "\"" + name127 + "\" 1 2 0", p + name127 + " 1 2 0 1 1"},
      {p + "\"WALL\" 1 2 0", p + "WALL 1 2 0 1 1"},
      {p + "}x 1 2 0", p + "}x 1 2 0 1 1"},
      {p + "+0 1 2 0", p + "+0 1 2 0 1 1"},
      {p + "a\"b//c 1 2 0", p + "a\"b//c 1 2 0 1 1"},
      {p + "\"/x/\" 1 2 0", p + "/x/ 1 2 0 1 1"},
      {p + "\xc3\xa9\x80\xff 1 2 0", p + "\xc3\xa9\x80\xff 1 2 0 1 1"},
      {p + "\"two words\" 1 2 0", p + "\"two words\" 1 2 0 1 1"},
      {p + "\" lead\" 1 2 0", p + "\" lead\" 1 2 0 1 1"},
      {p + "\"\" 1 2 0", p + "\"\" 1 2 0 1 1"},
      {p + "\"//c\" 1 2 0", p + "\"//c\" 1 2 0 1 1"},
      {p + "\"a\rb\" 1 2 0", p + "\"a\rb\" 1 2 0 1 1"},
      {p + "\"a\x01\" 1 2 0", p + "\"a\x01\" 1 2 0 1 1"},
      {p + "\"" + std::string(126, 'V') + " \" 1 2 0",
       p + "\"" + std::string(126, 'V') + " \" 1 2 0 1 1"},
  };
  for (const FaceCase& c : cases) {
    Outcome got;
    std::string fatal = FatalMessage([&] { got = Convert("{\n{\n" + c.in + "\n}\n}\n"); });
    ASSERT_EQ(fatal, "<no fatal error>") << c.in;
    if (c.out) {
      EXPECT_EQ(got.result, 0) << c.in;
      EXPECT_EQ(got.output, "{\r\n{\r\n" + *c.out + "\r\n}\r\n}\r\n") << c.in;
    } else {
      EXPECT_EQ(got.result, -1) << c.in;
      EXPECT_EQ(got.output, "{\r\n{\r\n") << c.in;
    }
  }
}

// Whatever token a texture name was read from, the converted line gives it back as one token.
TEST(ConvertBrush, TextureNamesReadBackAsOneToken) {
  Conversion converter;
  const std::string p = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) ";
  for (const std::string name : {"WALL", "a b", "", "//c", "/", "a//", "a\rb", "\x01", "\x7f\xff",
                                 "a\"b//c", "}", "(", "{", " ", "\t"}) {
    const std::string quoted = name.find('"') == std::string::npos ? "\"" + name + "\"" : name;
    Outcome got = Convert("{\n{\n" + p + quoted + " 1 2 0\n}\n}\n");
    ASSERT_EQ(got.result, 0) << name;
    converter.reader.BeginTokens(got.output.c_str());
    for (int i = 0; i < 2 + 15 + 1; ++i) ASSERT_TRUE(converter.reader.NextToken(true)) << name;
    EXPECT_EQ(std::string(converter.reader.tokenText), name)
        << "the braces, three points, then the name";
    ASSERT_TRUE(converter.reader.NextToken(false)) << name;
    EXPECT_STREQ(converter.reader.tokenText, "1") << name;
  }
}

struct EntityCase {
  const char* what;
  std::string in;
  int entities;
  std::string out;  // with "\n" for each CRLF the converted text holds
};

TEST(ParseEntity, WholeEntities) {
  const EntityCase cases[] = {
      {"pairs follow the brushes, last read first",
       R"(// a comment
{
"classname" "worldspawn"
"wad" "base.wad"
{
( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 1  // comment after a face
( 0 0 0 ) ( 0 1 0 ) ( 0 0 1 ) FLOOR -16 2 6
}
"message" "between brushes"
{
}
{
	( -1 -2 -3 )   ( 4 5 6 ) ( 7 8 9 )	SKY 0 0 0
}
}
)",
       1,
       R"({
{
( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 90 -1 1
( 0 0 0 ) ( 0 1 0 ) ( 0 0 1 ) FLOOR -16 2 0 -1 -1
}
{
}
{
( -1 -2 -3 ) ( 4 5 6 ) ( 7 8 9 ) SKY 0 0 0 1 1
}
"message" "between brushes"
"wad" "base.wad"
"classname" "worldspawn"
}
)"},
      {"empty entities, and several per text", "{ }\n{\n\n}\n{\t}", 3, "{\n}\n{\n}\n{\n}\n"},
      {"keys and values are written quoted, with no escaping",
       "{ key value\n\"sp ace\" a\"b\n\"\" \"\"\n}x y\n}\n{\n\"only\" \"pair\" }", 2,
       R"({
"}x" "y"
"" ""
"sp ace" "a"b"
"key" "value"
}
{
"only" "pair"
}
)"},
      {"a brush is closed by any token that begins with }",
       "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0\n}junk\n{\n}}\n}\n", 1,
       "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0 1 1\n}\n{\n}\n}\n"},
      {"face lines may follow line breaks and comments",
       "{\n{\n\n// c\n\n( 1 1 1 ) ( 2 2 2 ) ( 3 3 3 ) W 0 0 0 // c\n\n}\n}", 1,
       "{\n{\n( 1 1 1 ) ( 2 2 2 ) ( 3 3 3 ) W 0 0 0 1 1\n}\n}\n"},
      {"no entity at all", " \r\n// only a comment\n\t", 0, ""},
      {"empty text", "", 0, ""},
  };
  for (const EntityCase& c : cases) {
    Outcome got = Convert(c.in);
    EXPECT_EQ(got.result, 0) << c.what;
    EXPECT_EQ(got.entities, c.entities) << c.what;
    EXPECT_EQ(got.output, Crlf(c.out)) << c.what;
  }
}

TEST(ParseEntity, BytesPassThrough) {
  // CR bytes of the input are whitespace; CR inside quotes is kept; LF inside quotes becomes
  // CRLF like every other line feed written (a texture name holding one is quoted); NUL ends the
  // text; high bytes are plain bytes.
  static const char kText[] =
      "{\r\n\"k\rey\" \"two\nlines\"\r\n\"\xe9\xff\" \"\x01\"\r\n{\r\n"
      "( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) \"tex\nture\" 0 0 0\r\n}\r\n}\r\n\0{ never read";
  Outcome got = Convert(std::string(kText, sizeof kText - 1));
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.entities, 1);
  EXPECT_EQ(got.output,
            "{\r\n{\r\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) \"tex\r\nture\" 0 0 0 1 1\r\n}\r\n"
            "\"\xe9\xff\" \"\x01\"\r\n\"k\rey\" \"two\r\nlines\"\r\n}\r\n");
}

struct FatalEntityCase {
  const char* what;
  std::string in;
  std::string message;
  std::string written;  // what reached the output before the error, "\n" for each CRLF
};

TEST(ParseEntity, FatalErrors) {
  const std::string face = "( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 ";
  const FatalEntityCase cases[] = {
      {"first token not {", "x { }", "ParseEntity: { not found", ""},
      {"a token that merely begins with {", "{}", "ParseEntity: { not found", ""},
      {"second entity not {", "{ }\n\"k\" \"v\"", "ParseEntity: { not found", "{\n}\n"},
      {"end of text in an entity", "{\n\"k\" \"v\"\n", "ParseEntity: EOF without closing brace",
       "{\n"},
      {"}x does not close an entity", "{\n}x\n", "Line 2 is incomplete", "{\n"},
      {"key without a value on its line", "{\n\"k\"\n\"v\"\n}", "Line 2 is incomplete", "{\n"},
      {"key at the end of the text", "{ k", "Line 1 is incomplete", "{\n"},
      {"key and a comment", "{\nk // v\n}", "Line 2 is incomplete\n", "{\n"},
      {"end of text in a quoted value", "{\n\"k\" \"v\n}\n", "EOF inside quoted token", "{\n"},
      {"a face line broken across lines", "{\n{\n( 0 0 0 ) ( 0 0 0 )\n( 0 0 0 ) W 0 0 0\n}\n}",
       "Line 3 is incomplete", "{\n{\n"},
      {"a face line without its flags", "{\n{\n" + face + "\n}\n}", "Line 3 is incomplete",
       "{\n{\n"},
      {"a comment inside a face line", "{\n{\n( 0 0 0 ) // ( 0 0 0 )\n}\n}",
       "Line 3 is incomplete\n", "{\n{\n"},
      {"a token too large in a face",
       "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) " + std::string(128, 'T') + " 0 0 0\n}\n}",
       "Token too large on line 3", "{\n{\n"},
      // The end of the text inside a brush: the last token read is judged as a face's start.
      {"a brush closed by the flags }5, then the end", "{\n{\n" + face + "}5",
       "ParseEntity: EOF without closing brace",
       "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0 1 1\n}\n"},
      {"flags (5, then the end", "{\n{\n" + face + "(5\n// c", "Line 4 is incomplete",
       "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0 1 1\n"},
      {"an empty brush closed, then the end", "{\n{\n}\n", "ParseEntity: EOF without closing brace",
       "{\n{\n}\n"},
  };
  for (const FatalEntityCase& c : cases) {
    std::string written;
    EXPECT_EQ(ConvertToFatal(c.in, &written), c.message) << c.what;
    EXPECT_EQ(written, Crlf(c.written)) << c.what;
  }
}

TEST(ParseEntity, EndOfTextInsideABrushIsMalformed) {
  const std::string face = "( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 ";
  const struct {
    std::string in;
    std::string written;
  } cases[] = {
      {"{\n{\n", "{\n{\n"},
      {"{\n{\n// only a comment", "{\n{\n"},
      {"{\n\"k\" \"v\"\n{\n" + face + "5", "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 90 1 1\n"},
      {"{\n{\n" + face + "x\n\n", "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0 1 1\n"},
  };
  for (const auto& c : cases) {
    Outcome got = Convert(c.in);
    EXPECT_EQ(got.result, -1) << c.in;
    EXPECT_EQ(got.entities, 0) << c.in;
    EXPECT_EQ(got.output, Crlf(c.written)) << c.in;
  }
}

TEST(ParseEntity, MalformedBrushStopsTheText) {
  Outcome got = Convert(
      "{\n\"a\" \"1\"\n}\n{\n\"b\" \"2\"\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ] W 0 0 0\n}\n}\n{\n}\n");
  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.entities, 1);
  EXPECT_EQ(got.output, Crlf("{\n\"a\" \"1\"\n}\n{\n{\n"));
}

// One conversion used for text after text carries nothing from one to the next.
TEST(ParseEntity, EachTextStartsAfresh) {
  Conversion converter;
  Outcome first = Convert("{\n\"a\" \"1\"\n\"b\" \"2\"\n}\n{\n\"c\" \"3\"\n}\n{\n}\n", converter);
  EXPECT_EQ(first.entities, 3);
  EXPECT_EQ(first.output, Crlf("{\n\"b\" \"2\"\n\"a\" \"1\"\n}\n{\n\"c\" \"3\"\n}\n{\n}\n"));

  // A text stopped by a malformed brush after its pairs were read.
  Outcome stopped = Convert(
      "{\n\"d\" \"4\"\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 9999999999\n}\n}\n", converter);
  EXPECT_EQ(stopped.result, -1);
  EXPECT_EQ(stopped.entities, 0);
  Outcome next = Convert("{\n}\n", converter);
  EXPECT_EQ(next.result, 0);
  EXPECT_EQ(next.entities, 1);
  EXPECT_EQ(next.output, "{\r\n}\r\n");

  // Texts ended by a fatal error in the middle of a pair: the line count starts again.
  std::string written;
  EXPECT_EQ(ConvertToFatal("\n\n\n\n\n\n{\n\"e\" \"5\"\n\"f\"\n", &written, converter),
            "Line 9 is incomplete");
  EXPECT_EQ(ConvertToFatal("{\n\"g\" \"7\"\n}\n{\nk\n}\n", &written, converter),
            "Line 5 is incomplete");
  EXPECT_EQ(written, Crlf("{\n\"g\" \"7\"\n}\n{\n"));
  Outcome last = Convert("{ \"h\" \"8\" }", converter);
  EXPECT_EQ(last.entities, 1);
  EXPECT_EQ(last.output, Crlf("{\n\"h\" \"8\"\n}\n"));
}

// A text whose output is several times the writer's buffer, with line feeds inside values and
// lines of every length, so that lines, line ends and numbers fall across each buffer boundary.
TEST(ParseEntity, OutputLargerThanTheWriterBuffer) {
  std::string in, out;
  int entities = 0;
  while (out.size() < 3 * TextWriter::kBufferSize + 12345) {
    int i = entities++;
    std::string value(static_cast<std::size_t>(i % 127), static_cast<char>('a' + i % 26));
    if (i % 3 == 0 && !value.empty()) value[static_cast<std::size_t>(i) % value.size()] = '\n';
    std::string n = std::to_string(i * 7919 - 1000000);
    in += "{\n\"k" + std::to_string(i) + "\" \"" + value + "\"\n{\n( " + n + " 0 " +
          std::to_string(-i) + " ) ( 1 2 3 ) ( 4 5 6 ) TEX" + std::to_string(i % 1000) + " " + n +
          " " + std::to_string(i) + " " + std::to_string(i) + "\n}\n}\n";
    const int flags = i & 7;
    const char* tail[] = {" 0 1 1",  " 90 -1 1", " 0 -1 1",  " 90 -1 -1",
                          " 0 1 -1", " 90 1 1",  " 0 -1 -1", " 90 1 -1"};
    std::string expected = "{\n{\n( " + n + " 0 " + std::to_string(-i) +
                           " ) ( 1 2 3 ) ( 4 5 6 ) TEX" + std::to_string(i % 1000) + " " + n + " " +
                           std::to_string(i) + tail[flags] + "\n}\n\"k" + std::to_string(i) +
                           "\" \"" + value + "\"\n}\n";
    out += Crlf(expected);
  }
  Outcome got = Convert(in);
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.entities, entities);
  ASSERT_EQ(got.output.size(), out.size());
  EXPECT_TRUE(got.output == out);
}

}  // namespace
}  // namespace korvel
