// Face lines written the usual way are converted straight from the text; every other line goes
// token by token. These tests hold the two to the same results, on the lines where they part.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "tests/support/open_map.h"
#include "tests/support/streamed.h"
#include "tests/support/support.h"
#include "tool/conversion.h"
#include "tool/cycle.h"
#include "tool/entity.h"
#include "tool/tokens.h"

namespace korvel {
namespace {

struct Outcome {
  int result = 0;       // ConvertEntities' result; 1 when a fatal error ended the text
  std::string output;   // what reached the output, up to the end or the fatal error
  std::string message;  // the fatal message, if any
  std::string token;    // converter.reader.tokenText afterwards
  int line = 0;         // converter.reader.tokenLine afterwards
};

bool operator==(const Outcome& a, const Outcome& b) {
  return a.result == b.result && a.output == b.output && a.message == b.message &&
         a.token == b.token && a.line == b.line;
}

Outcome ConvertWith(const char* text, std::size_t writerBuffer, bool wide) {
  Conversion converter(ConversionOptions{.wideFacePath = wide});
  converter.outputFile.SetBufferSize(writerBuffer);
  Outcome outcome;
  try {
    outcome.result = converter.ConvertText(text, &outcome.output);
  } catch (const FatalErrorExit& fatal) {
    outcome.result = 1;
    outcome.message = fatal.message;
  }
  // A token that grew too large was never terminated.
  outcome.token.assign(converter.reader.tokenText, strnlen(converter.reader.tokenText, kTokenSize));
  outcome.line = converter.reader.tokenLine;
  return outcome;
}

// Converts `text` up to its first NUL byte, whatever the end, through a writer buffer of
// `writerBuffer` bytes; the direct path for wide processors, where this one is, converts alike.
Outcome Convert(const char* text, std::size_t writerBuffer = TextWriter::kBufferSize) {
  Outcome outcome = ConvertWith(text, writerBuffer, false);
  if (WideFacePathAvailable()) {
    EXPECT_TRUE(ConvertWith(text, writerBuffer, true) == outcome) << text;
  }
  return outcome;
}

Outcome Convert(const std::string& text, std::size_t writerBuffer = TextWriter::kBufferSize) {
  return Convert(text.c_str(), writerBuffer);
}

using test::Brush;

std::string Converted(const std::string& faces) { return test::Crlf(Brush(faces)); }

// Every token of a face line quoted: the line then always goes token by token, and reads the
// same as long as no token holds spacing or a quote.
std::string Quoted(const std::string& line) {
  std::string out;
  bool inToken = false;
  for (char c : line) {
    bool space = static_cast<unsigned char>(c) <= ' ';
    if (!space && !inToken) out += '"';
    if (space && inToken) out += '"';
    inToken = !space;
    out += c;
  }
  if (inToken) out += '"';
  return out;
}

const std::string kPoints = "( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) ";

TEST(FaceFastPath, NumbersThatDoNotPrintAsTheyStand) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"( 007 -0 +5 ) ( 1.5 -0.5 12abc ) ( 0 - + ) W 00 -00 0\n",
       "( 7 0 5 ) ( 1 0 12 ) ( 0 0 0 ) W 0 0 0 1 1\n"},
      {"( 12345678 -1234567 -12345678 ) ( 2147483647 -2147483648 1 ) ( 0 0 0 ) W 0 0 0\n",
       "( 12345678 -1234567 -12345678 ) ( 2147483647 -2147483648 1 ) ( 0 0 0 ) W 0 0 0 1 1\n"},
      {kPoints + "W 0099 -256 0\n", "( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) W 99 -256 0 1 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Outcome outcome = Convert(Brush(c.in));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.output, Converted(c.out));
  }
}

TEST(FaceFastPath, FlagsOfEveryFormTurnIntoTheSameRotationAndScales) {
  struct Case {
    std::string flags, out;
  };
  const std::vector<Case> cases = {
      {"0", "0 1 1"},          {"1", "90 -1 1"},         {"2", "0 -1 1"},    {"3", "90 -1 -1"},
      {"4", "0 1 -1"},         {"5", "90 1 1"},          {"6", "0 -1 -1"},   {"7", "90 1 -1"},
      {"9", "90 -1 1"},        {"-1", "90 1 -1"},        {"-8", "0 1 1"},    {"-7", "90 -1 1"},
      {"0013", "90 1 1"},      {"-0", "0 1 1"},          {"+3", "90 -1 -1"}, {"6.9", "0 -1 -1"},
      {"123456789", "90 1 1"}, {"-2147483648", "0 1 1"}, {"x", "0 1 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Outcome outcome = Convert(Brush(kPoints + "W 3 -4 " + c.flags + "\n"));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.output, Converted("( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) W 3 -4 " + c.out + "\n"));
  }
}

TEST(FaceFastPath, NumbersBeyond32BitsMakeTheBrushMalformed) {
  Conversion converter;
  for (const std::string& line :
       std::vector<std::string>{"( 2147483648 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0\n",
                                "( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 -2147483649 0\n",
                                "( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 99999999999\n"}) {
    SCOPED_TRACE(line);
    Outcome outcome = Convert(Brush(kPoints + "W 0 0 0\n" + line));
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.output, "{\r\n{\r\n( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) W 0 0 0 1 1\r\n");
  }
}

TEST(FaceFastPath, SpacingOtherThanOneSpace) {
  const std::string out = "( 1 2 3 ) ( 4 5 6 ) ( 7 8 9 ) W 10 11 0 1 1\n";
  for (const std::string& in :
       std::vector<std::string>{"( 1 2 3 ) ( 4 5 6 ) ( 7 8 9 ) W 10 11 4\r\n",
                                "(\t1\t2\t3\t)\t(\t4 5 6 ) ( 7 8 9 ) W 10 11 4\n",
                                "(   1  2 3 )\r( 4 5 6 )\x01( 7 8 9 )  W \x1f 10 11 4 \r\n",
                                "( 1 2 3 ) ( 4 5 6 ) ( 7 8 9 ) W 10 11 4\x7f\n"}) {
    SCOPED_TRACE(in);
    Outcome outcome = Convert(Brush(in));
    std::string expected = out;
    // A byte above the spacing range is part of the flags token; it still reads as 4.
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.output, Converted(expected.replace(expected.find("0 1 1"), 5, "0 1 -1")));
  }
}

TEST(FaceFastPath, MarksGluedToTheirNeighboursAreReadAsTokens) {
  // Only a mark's first character is looked at; the numbers come from the tokens after it.
  Outcome glued = Convert(Brush("(1 2 3 4 )x ( 5 6 7 ) ( 8 9 10 ) W 0 0 0\n"));
  EXPECT_EQ(glued.result, 0);
  EXPECT_EQ(glued.output, Converted("( 2 3 4 ) ( 5 6 7 ) ( 8 9 10 ) W 0 0 0 1 1\n"));
  // "3)" is the number 3, and the ")" the line then needs is missing.
  EXPECT_EQ(Convert(Brush("( 1 2 3) ( 5 6 7 ) ( 8 9 10 ) W 0 0 0\n")).result, -1);
  EXPECT_EQ(Convert(Brush("( 1 2 3 ) x( 5 6 7 ) ( 8 9 10 ) W 0 0 0\n")).result, -1);
  for (const char* line :
       {"( 1 2 3 ) x 5 6 7 ) ( 8 9 10 ) W 0 0 0\n", "( 1 2 3 ) ( 5 6 7 ] ( 8 9 10 ) W 0 0 0\n",
        "( 1 2 3 ) ( 5 6 7 ) ) 8 9 10 ) W 0 0 0\n"}) {
    EXPECT_EQ(Convert(Brush(line)).result, -1) << line;
  }
  // What follows a mark's first character, number-like or not, is dropped with the rest of it.
  Outcome numberLike = Convert(Brush("( 1 2 3 )5 (-6 5 6 7 )0.5 (. 8 9 10 )-1 W 0 0 0\n"));
  EXPECT_EQ(numberLike.result, 0);
  EXPECT_EQ(numberLike.output, Converted("( 1 2 3 ) ( 5 6 7 ) ( 8 9 10 ) W 0 0 0 1 1\n"));
}

TEST(FaceFastPath, TextureNames) {
  const std::string name127(127, 'N'), name128(128, 'N');
  Outcome quoted =
      Convert(Brush(kPoints + "\"A B\nC\" 1 2 0\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) D 0 0 0\n"));
  EXPECT_EQ(quoted.result, 0);
  EXPECT_EQ(quoted.output, Converted("( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) \"A B\nC\" 1 2 0 1 1\n"
                                     "( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) D 0 0 0 1 1\n"));
  // Six lines and the last line feed; the one inside the quotes is not counted.
  EXPECT_EQ(quoted.line, 7);

  Outcome whole = Convert(Brush(kPoints + "\"WALL\" 1 2 0\n"));
  EXPECT_EQ(whole.output, Converted("( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) WALL 1 2 0 1 1\n"));

  Outcome inner = Convert(Brush(kPoints + "A\"B// 1 2 0\n"));
  EXPECT_EQ(inner.output, Converted("( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) A\"B// 1 2 0 1 1\n"));

  Outcome longest = Convert(Brush(kPoints + name127 + " 1 2 0\n"));
  EXPECT_EQ(longest.output,
            Converted("( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) " + name127 + " 1 2 0 1 1\n"));
  EXPECT_EQ(Convert(Brush(kPoints + name128 + " 1 2 0\n")).message, "Token too large on line 3");
  EXPECT_EQ(Convert(Brush(kPoints + "//A 1 2 0\n")).message, "Line 3 is incomplete\n");
}

// A texture name far past the token limit, met wherever the writer's buffer ends, ends with the
// token reader's message: the direct path gives up on it before it writes past the room it holds.
TEST(FaceFastPath, NamesPastTheTokenLimitAtEveryPlaceInTheWritersBuffer) {
  constexpr std::size_t kSmallBuffer = TextWriter::kMaxReserve;
  for (std::size_t length : {128, 475, 600, 1500}) {
    const std::string face = kPoints + std::string(length, 'N') + " 1 2 0\n";
    // Each pair writes nine bytes, and the value's length moves the face one byte further.
    for (std::size_t pairs = 0; pairs * 9 <= kSmallBuffer; ++pairs) {
      for (std::size_t extra = 1; extra <= 9; ++extra) {
        std::string text = "{\n";
        for (std::size_t i = 0; i < pairs; ++i) text += "k x\n";
        text += "k " + std::string(extra, 'v') + "\n}\n" + Brush(face);
        Outcome outcome = Convert(text, kSmallBuffer);
        ASSERT_EQ(outcome.message, "Token too large on line " + std::to_string(pairs + 6))
            << length << " characters after " << pairs << " pairs";
      }
    }
  }
}

TEST(FaceFastPath, LongTokensWhereNumbersStand) {
  const std::string digits127(127, '1'), zeros127 = std::string(126, '0') + "5";
  Outcome zeros =
      Convert(Brush("( " + zeros127 + " 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 " + zeros127 + "\n"));
  EXPECT_EQ(zeros.result, 0);
  EXPECT_EQ(zeros.output, Converted("( 5 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 90 1 1\n"));
  EXPECT_EQ(Convert(Brush("( " + digits127 + " 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0\n")).result, -1);
  EXPECT_EQ(Convert(Brush("( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 " + digits127 + "1\n")).message,
            "Token too large on line 3");
}

TEST(FaceFastPath, ALineBrokenAnywhereIsIncompleteOnItsOwnLine) {
  const std::string line = "( 1 2 3 ) ( 4 5 6 ) ( 7 8 9 ) W 10 11 4";
  const std::string before = kPoints + "W 0 0 0\n";
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] != ' ') continue;
    for (const std::string& brk :
         std::vector<std::string>{"\n", "\r\n", " // note\n", std::string("\0", 1)}) {
      std::string text = Brush(before + line.substr(0, i) + brk + line.substr(i + 1) + "\n");
      SCOPED_TRACE(text);
      Outcome outcome = Convert(text);
      EXPECT_EQ(outcome.result, 1);
      EXPECT_EQ(outcome.message,
                brk == " // note\n" ? "Line 4 is incomplete\n" : "Line 4 is incomplete");
      EXPECT_EQ(outcome.output, "{\r\n{\r\n( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) W 0 0 0 1 1\r\n");
    }
  }
}

TEST(FaceFastPath, TheTextEndingInsideABrushJudgesTheLastFlags) {
  // The flags stay the current token; "5" opens neither a face nor a brush's end.
  Outcome digits = Convert("{\n{\n" + kPoints + "W 0 0 5");
  EXPECT_EQ(digits.result, -1);
  EXPECT_EQ(digits.token, "5");
  EXPECT_EQ(digits.output, "{\r\n{\r\n( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) W 0 0 90 1 1\r\n");
  // A NUL byte ends the text just the same, whatever follows it.
  Outcome nul = Convert("{\n{\n" + kPoints + "W 0 0 -13" + std::string("\0}\n}\n", 5));
  EXPECT_EQ(nul.result, -1);
  EXPECT_EQ(nul.token, "-13");
  // Flags that begin with "}" close the brush, and the entity then meets the end.
  Outcome brace = Convert("{\n{\n" + kPoints + "W 0 0 }2\n");
  EXPECT_EQ(brace.message, "ParseEntity: EOF without closing brace");
  EXPECT_EQ(brace.output, "{\r\n{\r\n( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) W 0 0 0 1 1\r\n}\r\n");
  // Flags that begin with "(" open a face that the end leaves incomplete.
  EXPECT_EQ(Convert("{\n{\n" + kPoints + "W 0 0 (\n\n").message, "Line 5 is incomplete");
}

TEST(FaceFastPath, LineCountAfterFacesStaysRight) {
  std::string faces;
  for (int i = 0; i < 40; ++i) faces += kPoints + "W 1 2 3\r\n\n";
  Outcome outcome = Convert("{\n{\n" + faces + "( 1 2\n");
  EXPECT_EQ(outcome.message, "Line 83 is incomplete");
}

TEST(FaceFastPath, AgreesWithTheTokenByTokenReadingOfTheSameLines) {
  // Lines of every form the direct path takes or refuses, each read as is and with every token
  // quoted, which only the token by token path reads.
  // Mostly numbers the direct path copies, so that a line often holds just one odd token.
  const std::vector<std::string> plain = {"0", "7", "-7", "4096", "-4096", "1234567", "-1234567"};
  const std::vector<std::string> odd = {
      "007", "-0",       "+12",        "1.75",        "-0.5",      "3e2",       "-",
      "x",   "12345678", "2147483647", "-2147483648", "999999999", "2147483648"};
  const std::vector<std::string> spaces = {" ", "  ", "\t", " \r ", "\x01"};
  test::Picks pick(12345);
  auto number = [&] { return pick(6) != 0 ? plain[pick(plain.size())] : odd[pick(odd.size())]; };
  int converted = 0;
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::string> tokens;
    for (int point = 0; point < 3; ++point) {
      tokens.push_back("(");
      for (int axis = 0; axis < 3; ++axis) tokens.push_back(number());
      tokens.push_back(")");
    }
    tokens.push_back(pick(4) == 0 ? "*LAVA_1" : "BRICK" + std::to_string(pick(100)));
    for (int n = 0; n < 3; ++n) tokens.push_back(number());
    std::string line;
    for (const std::string& token : tokens) {
      if (!line.empty()) line += spaces[pick(spaces.size())];
      line += token;
    }
    SCOPED_TRACE(line);
    Outcome direct = Convert(Brush(line + "\n"));
    Outcome quoted = Convert(Brush(Quoted(line) + "\n"));
    // Quoting changes only the tokens' own spelling.
    EXPECT_EQ(direct.result, quoted.result);
    EXPECT_EQ(direct.output, quoted.output);
    EXPECT_EQ(direct.line, quoted.line);
    if (direct.result == 0) ++converted;
  }
  // Both outcomes occur: lines that convert and lines with a number beyond 32 bits.
  EXPECT_GT(converted, 100);
  EXPECT_LT(converted, 1000);
}

// The same text with a tab for the space after every "(": the token reader reads the same tokens,
// and the direct path, which reads only lines spaced one space apart, leaves every line alone.
std::string TokenByToken(const std::string& text) {
  std::string out = text;
  for (std::size_t at = out.find("( "); at != std::string::npos; at = out.find("( ", at)) {
    out[++at] = '\t';
  }
  return out;
}

void ExpectSameAsTokenByToken(const std::string& text) {
  Outcome direct = Convert(text);
  Outcome tokens = Convert(TokenByToken(text));
  EXPECT_EQ(direct.result, tokens.result);
  EXPECT_EQ(direct.output, tokens.output);
  EXPECT_EQ(direct.message, tokens.message);
  // After a fatal error tokenText may hold an unterminated token and what was there before.
  if (direct.message.empty()) {
    EXPECT_EQ(direct.token, tokens.token);
  }
  EXPECT_EQ(direct.line, tokens.line);
}

// A face line of exactly `length` bytes after its "(", the line end included, made up to it with
// numbers of the given widths and the name.
std::string LineOfLength(std::size_t length, bool odd, const std::string& lineEnd) {
  const std::string number = odd ? "-00012.50" : "-12345678";
  std::string head;
  for (int point = 0; point < 3; ++point) {
    if (point > 0) head += "( ";
    for (int axis = 0; axis < 3; ++axis) head += number + " ";
    head += ") ";
  }
  std::string tail = " " + number + " " + number + " 3" + lineEnd;
  std::size_t fixed = head.size() + 1 + tail.size();  // the space after the "(" counts
  std::size_t name = length > fixed ? length - fixed : 1;
  std::string line = "( " + head + std::string(name, 'N') + tail;
  // Short lines: fewer digits in each number.
  while (line.size() - 1 > length && line.find("345678") != std::string::npos) {
    line.erase(line.find("345678"), 1);
  }
  return line;
}

TEST(FaceFastPath, LinesOfEveryLengthAroundTheBlockEdges) {
  for (std::size_t length : {15,  16,  17,  31,  32,  33,  63,  64,  65,  127, 128,
                             129, 191, 192, 193, 254, 255, 256, 257, 258, 300}) {
    for (bool odd : {false, true}) {
      for (const std::string lineEnd : {"\n", "\r\n"}) {
        const std::string line = LineOfLength(length, odd, lineEnd);
        SCOPED_TRACE(line);
        // In the middle of a brush, and as the text's very end, with and without its line end.
        ExpectSameAsTokenByToken(Brush(kPoints + "W 0 0 0\n" + line));
        ExpectSameAsTokenByToken("{\n{\n" + line);
        ExpectSameAsTokenByToken("{\n{\n" + line.substr(0, line.size() - lineEnd.size()));
      }
    }
  }
}

TEST(FaceFastPath, OtherSpacingAtEveryPlace) {
  const std::string line = "( 1 2 3 ) ( 4 5 6 ) ( 7 8 9 ) WALL 10 11 4";
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] != ' ') continue;
    for (const std::string spacing : {"\t", "  ", "\r", " \r", "\x01", "\x7f"}) {
      const std::string changed = line.substr(0, i) + spacing + line.substr(i + 1);
      SCOPED_TRACE(changed);
      ExpectSameAsTokenByToken(Brush(changed + "\n"));
      ExpectSameAsTokenByToken(Brush(changed + " \r\n"));
    }
  }
}

TEST(FaceFastPath, NumbersOfEveryFormAtEveryPlace) {
  const std::vector<std::string> tokens = {"( ", "1 ", "2 ",  "3 ",  ") ", "( ", "4 ",
                                           "5 ", "6 ", ") ",  "( ",  "7 ", "8 ", "9 ",
                                           ") ", "W ", "10 ", "11 ", "4"};
  const std::vector<std::string> numbers = {"12.5",
                                            "-0",
                                            "-0.5",
                                            "007",
                                            "-007",
                                            ".5",
                                            "-.5",
                                            "-",
                                            "0.000000",
                                            "1.",
                                            "5-3",
                                            "1..2",
                                            "--5",
                                            "0",
                                            "00",
                                            "-1",
                                            "123456789",
                                            "-123456789",
                                            "1234567890",
                                            "2147483647",
                                            "-2147483648",
                                            "2147483648",
                                            "-2147483649",
                                            "99999999999",
                                            "0000000000012",
                                            "2147483647.9",
                                            std::string(127, '1'),
                                            std::string(126, '0') + "7",
                                            std::string(128, '2'),
                                            "1e5",
                                            "+5",
                                            "5+",
                                            "x"};
  for (std::size_t place = 1; place < tokens.size(); ++place) {
    if (tokens[place][0] == '(' || tokens[place][0] == ')' || tokens[place][0] == 'W') continue;
    for (const std::string& number : numbers) {
      std::string line;
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        line += i == place ? number + (i + 1 < tokens.size() ? " " : "") : tokens[i];
      }
      SCOPED_TRACE(line);
      ExpectSameAsTokenByToken(Brush(line + "\n"));
    }
  }
}

TEST(FaceFastPath, NamesOfEveryLengthAndBeginning) {
  for (std::size_t length = 1; length <= 129; ++length) {
    for (const std::string begin : {"N", "\"", "//", "/", "(", ")", "-", "0", "\xff"}) {
      const std::string name = (begin + std::string(length, 'N')).substr(0, length);
      SCOPED_TRACE(name);
      // A name that opens a quoted token runs to the text's end: nothing is changed after it.
      ExpectSameAsTokenByToken(Brush(kPoints + "W 0 0 0\n" + kPoints + name + " 1 -2 3\r\n"));
    }
  }
}

TEST(FaceFastPath, RandomLinesAgreeWithTheTokenByTokenReading) {
  const std::vector<std::string> numbers = {
      "0",   "7",         "-7",         "4096",        "-4096",      "1234567",
      "-00", "007",       "-0",         "12.5",        "-.5",        ".",
      "-",   "1.000000",  "-0.25",      "128.5",       "1-",         "+3",
      "x",   "999999999", "2147483647", "-2147483648", "2147483648", "12345678901234"};
  test::RandomFaceLines lines(numbers);
  for (int round = 0; round < 3000; ++round) {
    const std::string line = lines.Next();
    SCOPED_TRACE(line);
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsTokenByToken(Brush(line)));
  }
}

// A face line long with spacing runs past the reader's look-ahead, which then falls inside one of
// its tokens wherever the padding puts it; the quoted name sends the same line token by token.
TEST(FaceFastPath, LinesReachingPastTheLookAheadConvertAsTokenByToken) {
  const std::string head = "{\n{\n( 1 2 3 ) ( 4 5 6 ) ( 7 8 9 ) ";
  const std::string tail = "\n}\n}\n" + std::string(70000, '\n');
  // The spacing before the flags, then before the offsets: the limit falls in each token.
  const std::pair<std::string, std::string> layouts[] = {{" 12 -3", "1234"}, {"", "12 -3 1234"}};
  for (const auto& [beforeSpacing, afterSpacing] : layouts) {
    for (std::size_t pad = 65400; pad < 65560; ++pad) {
      SCOPED_TRACE(testing::Message() << afterSpacing << " after " << pad);
      const std::string rest = beforeSpacing + std::string(pad, ' ') + afterSpacing + tail;
      Outcome direct = Convert(head + "TEX" + rest);
      Outcome tokens = Convert(head + "\"TEX\"" + rest);
      ASSERT_EQ(tokens.result, 0);
      ASSERT_EQ(direct.output, tokens.output);
      ASSERT_EQ(direct.result, tokens.result);
      EXPECT_EQ(direct.line, tokens.line);
    }
  }
}

// `text` converted from a file read through a buffer of `bufferSize` bytes, as a map is, with
// the face lines of blocks read ahead converted on the threads that read them by the direct path
// given; `facesTakenAhead` counts those taken.
Outcome ConvertStreamedWith(const test::ScratchDir& dir, const std::string& text,
                            std::size_t bufferSize, bool wide, std::size_t* facesTakenAhead) {
  test::WriteFile(dir / "f.map", text);
  test::OpenMap map = test::OpenForReading(dir / "f.map");
  Conversion converter(ConversionOptions{.wideFacePath = wide});
  converter.source.SetBufferSize(bufferSize);
  converter.source.OpenFile(map.file, map.length, map.identity);
  Outcome outcome;
  outcome.result = test::ConvertFromSource(converter, &outcome.output, &outcome.message);
  outcome.token.assign(converter.reader.tokenText, strnlen(converter.reader.tokenText, kTokenSize));
  outcome.line = converter.reader.tokenLine;
  *facesTakenAhead = converter.FacesTakenAhead();
  return outcome;
}

// The same through each direct path there is, which must agree.
Outcome ConvertStreamed(const test::ScratchDir& dir, const std::string& text,
                        std::size_t bufferSize, std::size_t* facesTakenAhead = nullptr) {
  std::size_t taken = 0;
  Outcome portable = ConvertStreamedWith(dir, text, bufferSize, false, &taken);
  if (facesTakenAhead != nullptr) *facesTakenAhead = taken;
  if (WideFacePathAvailable()) {
    Outcome wide = ConvertStreamedWith(dir, text, bufferSize, true, &taken);
    EXPECT_TRUE(wide == portable) << "the direct paths differ";
    if (facesTakenAhead != nullptr) {
      EXPECT_EQ(taken, *facesTakenAhead);
    }
  }
  return portable;
}

void ExpectSame(const Outcome& streamed, const Outcome& inMemory) {
  EXPECT_EQ(streamed.result, inMemory.result);
  EXPECT_TRUE(streamed.output == inMemory.output) << "outputs differ";
  EXPECT_EQ(streamed.message, inMemory.message);
  EXPECT_EQ(streamed.token, inMemory.token);
  EXPECT_EQ(streamed.line, inMemory.line);
}

// A map read through a buffer reads as the same text held whole, wherever the buffer's end falls:
// inside a face line, a comment, a quoted token that runs across lines, a "//", CR LF.
TEST(StreamedReader, ReadsAsTheWholeTextWhereverTheBufferEnds) {
  test::ScratchDir dir;
  std::string body;
  for (int i = 0; body.size() < TextSource::kMinBufferSize + 200; ++i) {
    std::string n = std::to_string(i);
    body += "// entity " + n + "\r\n{\r\n\"k" + n + "\" \"a long value\nover two lines " + n +
            "\"\r\n{\r\n( " + n + " 0 0 ) ( 0 -" + n + " 0 ) ( 0 0 1.5 ) W" + n + " 1 -2 " +
            std::to_string(i % 9) + "\r\n( 1 2 3 ) ( 4 5 6 ) ( 7 8 9 ) \"q " + n +
            "\" 0 0 3\n( 0 0 0 )\t( 0 0 0 )  ( 0 0 0 ) " + std::string(i % 127 + 1, 'N') +
            " -0 007 1\n}\n}\n/\n";
  }
  const std::string endings[] = {
      "",                                                   // converts to the end
      "{\n\"k\" \"" + std::string(128, 'v') + "\"\n}\n",    // a token too large
      "{\n{\n( 0 0 0 ) ( 1 0 0 ) 0 1 0 ) W 0 0 0\n}\n}\n",  // a malformed face
      "{\n\"k\"\n",                                         // a line incomplete
      "{\n\"k\" \"never closed",                            // a quote at the end of the text
      std::string("{\n}\n\0{ junk after a NUL", 23),        // the text ends at a NUL
  };
  for (const std::string& ending : endings) {
    const std::string text = body + ending;
    Outcome inMemory = Convert(text);
    for (std::size_t size = TextSource::kMinBufferSize; size < TextSource::kMinBufferSize + 300;
         ++size) {
      SCOPED_TRACE(testing::Message() << "buffer " << size << ", ending " << ending.size());
      ASSERT_NO_FATAL_FAILURE(ExpectSame(ConvertStreamed(dir, text, size), inMemory));
    }
  }
}

// Long face lines full of numbers the direct path rewrites, wherever the buffer's end falls in
// them.
TEST(StreamedReader, LongLinesOfOddNumbersWhereverTheBufferEnds) {
  test::ScratchDir dir;
  std::string body = "{\r\n";
  for (int i = 0; body.size() < TextSource::kMinBufferSize + 600; ++i) {
    body += "{\r\n" + LineOfLength(200 + static_cast<std::size_t>(i % 60), i % 2 == 0, "\r\n") +
            "( -0 128.5 64 ) ( 0.000000 -0.5 007 ) ( 1 2 3 ) W" + std::to_string(i) +
            " 0.000000 -16.5 " + std::to_string(i % 8) + "\r\n}\r\n";
  }
  const std::string text = body + "}\r\n";
  Outcome inMemory = Convert(text);
  ASSERT_EQ(inMemory.result, 0);
  ASSERT_EQ(inMemory.output, Convert(TokenByToken(text)).output);
  for (std::size_t size = TextSource::kMinBufferSize; size < TextSource::kMinBufferSize + 300;
       ++size) {
    SCOPED_TRACE(testing::Message() << "buffer " << size);
    ASSERT_NO_FATAL_FAILURE(ExpectSame(ConvertStreamed(dir, text, size), inMemory));
  }
}

// With the buffer in the middle of a face line the direct path gets what it needs to look ahead,
// on maps many buffers long; the face lines of the blocks read ahead are taken as converted then,
// all but those that a block's end cuts. Brushes of several faces have their lines taken several
// at a time, and the lines are still counted one by one, as a message at the end shows.
TEST(StreamedReader, LongMapsConvertAsInMemory) {
  test::ScratchDir dir;
  std::string body = "{\n\"classname\" \"worldspawn\"\n";
  for (int i = 0; body.size() < (std::size_t{1} << 20) + 4096; ++i) {
    body += "{\n";
    for (int face = 0; face <= i % 5; ++face) {
      body += "( " + std::to_string(i) + " 0 0 ) ( 0 " + std::to_string(-i - face) +
              " 0 ) ( 0 0 1.5 ) W" + std::to_string(i % 7) + " 1 -2 " +
              std::to_string((i + face) % 9) + (face % 2 == 0 ? "\r\n" : "\n");
    }
    body += "}\n";
  }
  for (const std::string& ending : {std::string("}\n"), std::string("{\n( 1 2 3 ) ( 4\n}\n}\n")}) {
    const std::string map = body + ending;
    Outcome inMemory = Convert(map);
    EXPECT_EQ(inMemory.result, ending.size() == 2 ? 0 : 1);
    const auto faceLine = std::count(body.begin(), body.end(), '\n') + 2;
    EXPECT_EQ(inMemory.message,
              ending.size() == 2 ? "" : "Line " + std::to_string(faceLine) + " is incomplete");
    for (std::size_t size :
         {TextSource::kMinBufferSize, std::size_t{65537}, TextSource::kBufferSize}) {
      SCOPED_TRACE(size);
      std::size_t taken = 0;
      ExpectSame(ConvertStreamed(dir, map, size, &taken), inMemory);
      // The first block is read before any other, and so not ahead.
      std::size_t later = 0;
      for (std::size_t at = map.find("\n( ", size); at != std::string::npos;
           at = map.find("\n( ", at + 1)) {
        ++later;
      }
      EXPECT_LE(taken, later);
      EXPECT_GE(taken + map.size() / size + 1, later);
      EXPECT_GT(taken, 0u);
    }
  }
}

}  // namespace
}  // namespace korvel
