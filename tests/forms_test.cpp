/*
 * Holds the number-token checks and the verdict on a whole map's form to tables of inputs with the
 * answers they must give. The token tables settle which spellings count as numbers, and the text
 * table builds on them, since one bad number turns a face line, and with it the whole text, into
 * the old form. The texts are judged twice from the same rows: in memory by `NewFormOf`, then by
 * `CheckNewForm` from a scratch file padded so that the first block ends inside the text. A row
 * added to that table is therefore run both ways.
 */
#include "tool/forms.h"

#include <gtest/gtest.h>

#include <string>

#include "common/platform.h"
#include "tests/support/support.h"

namespace korvel {
namespace {

// The integer part is bounded by its value as a signed 32-bit number, not by its count of digits:
// "0002147483647" passes and "2147483648" does not. The fraction plays no part in the bound, so
// "2147483647.9" passes too. A point needs a digit on at least one side of it.
TEST(IsNumberToken, WhatTheConverterAndEditorsWrite) {
  const struct {
    const char* token;
    bool number;
  } cases[] = {
      {"0", true},
      {"-0", true},
      {"90", true},
      {"-1", true},
      {"+3", true},
      {"007", true},
      {"12.5", true},
      {"-0.25", true},
      {".5", true},
      {"-.5", true},
      {"4.", true},
      {"2147483647", true},
      {"-2147483648", true},
      {"2147483647.9", true},
      {"2147483648", false},
      {"-2147483649", false},
      {"0002147483647", true},
      {"-02147483649", false},
      {"", false},
      {"-", false},
      {".", false},
      {"+-1", false},
      {"1.2.3", false},
      {"1e3", true},
      {"0x10", false},
      {"12abc", false},
      {" 1", false},
      {"1,5", false},
      {"W", false},
  };
  // The token is printed with a failure to name its row, and EXPECT lets the remaining rows run
  // after one has failed.
  for (const auto& c : cases) EXPECT_EQ(IsNumberToken(c.token), c.number) << c.token;
}

// Exponents, as editors write large and small numbers: an "e" after a digit, a sign, digits; the
// integer part's bound holds before the exponent.
TEST(IsNumberToken, Exponents) {
  // The digit before the "e" may have a point between, as in "4.e1". "2147483647e9" passes
  // although its value is far past 32 bits, because only the 2147483647 is measured.
  for (const char* number : {"1e3", "-1.5E-05", ".5e+2", "4.e1", "2147483647e9"}) {
    EXPECT_TRUE(IsNumberToken(number)) << number;
  }
  // These lack a digit before the "e" or after it, or go on after the exponent's digits. The last
  // one fails on the bound alone: 2147483648 is one too many, even though "e0" changes nothing.
  for (const char* other :
       {"1e", "1e+", "e3", ".e3", "1e3e", "1e3.5", "1e--3", "1e3-", "2147483648e0"}) {
    EXPECT_FALSE(IsNumberToken(other)) << other;
  }
}

// Unlike `IsNumberToken`, this check puts no 32-bit bound on the integer part: "2147483648" passes
// here and fails there. "nan" and "inf" are refused, though `strtod` would read them.
TEST(IsAxesNumberToken, WhatEditorsWrite) {
  const struct {
    const char* token;
    bool number;
  } cases[] = {
      {"0", true},
      {"-0", true},
      {"-0.25", true},
      {".5", true},
      {"-.5", true},
      {"4.", true},
      {"1e3", true},
      {"1E+03", true},
      {"-1.5e-05", true},
      {"4.e2", true},
      {".5e1", true},
      {"2147483648", true},
      {"123456789012345678901234567890.5", true},
      {"", false},
      {"-", false},
      {".", false},
      {"e3", false},
      {".e3", false},
      {"1e", false},
      {"1e+", false},
      {"1e3.5", false},
      {"1e3e3", false},
      {"1.2.3", false},
      {"+-1", false},
      {"1-", false},
      {"0x10", false},
      {"nan", false},
      {"inf", false},
      {"1,5", false},
      {"[", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAxesNumberToken(c.token), c.number) << c.token;
}

// One old face line or one fault in the braces, quotes or pairs makes the verdict `kOldForm`, even
// with no face line present. Otherwise a five-number face outweighs bracketed ones, so a mixed
// text counts as `kConverted`.
TEST(NewFormOf, WholeTexts) {
  // Ends in a space and stops before the texture name, so a row can append any name and numbers,
  // good or bad.
  const std::string p = "( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) ";
  const std::string face = p + "BRICK 16 -8 90 -1 1";
  // Longer than the converter accepts in one token; the form check must still read past it.
  const std::string wad(459, 'w');
  // Begins with a space and ends without one, to follow a name directly and leave the numbers
  // after it to the row.
  const std::string axes = " [ 1 0 0 16 ] [ 0 -1 0 -8.5 ]";
  const std::string ax = axes + " 90 -1 1";
  const std::string b = p + "BRICK" + ax;
  constexpr FormCheck kNew = FormCheck::kConverted, kOld = FormCheck::kOldForm,
                      kBracketed = FormCheck::kBracketedAxes, kNone = FormCheck::kNoFaceLines;
  // The text is a `std::string` so that rows with a NUL, built with an explicit length, keep the
  // bytes after it.
  const struct {
    const char* what;
    std::string text;
    FormCheck form;
  } cases[] = {
      {"what korvel writes", "{\r\n{\r\n" + face + "\r\n}\r\n\"wad\" \"a.wad\"\r\n}\r\n", kNew},
      {"LF lines, spacing, comments between and after face lines",
       "// c\n{\n \"k\"\t\"v\" // c\n{\n// c\n\t" + p + "W 0 0 0 1 1 // c\n" + p +
           "W 1.5 -0 0 0.5 -0.5\n}\n{\n}\n}\n{ }",
       kNew},
      {"quoted texture names and numbers", "{\n{\n" + p + "\"a b\" \"1\" 2 3 4 5\n}\n}", kNew},
      {"tokens of any length",
       "{\n\"wad\" \"" + wad + "\"\n{\n" + p + std::string(300, 'T') + " 0 0 0 1 1\n}\n}\n", kNew},
      {"no face line at all", "{\n\"k\" \"v\"\n}\n{\n{\n}\n}\n", kNone},
      {"empty text", "", kNone},
      {"a NUL byte ends the text", std::string("{\n}\n\0{", 6), kNone},
      {"a NUL byte ends the text before its face lines",
       std::string("{\n}\n\0{\n{\n", 8) + p + "W 0 0 1\n}\n}\n", kNone},
      {"a ( among the pairs is a key, not a face line", "{\n( \"The door is locked\"\n}\n", kNone},
      {"a byte-order mark before the text", "\xEF\xBB\xBF{\n{\n" + face + "\n}\n}\n", kNew},
      {"a byte-order mark before bracketed axes", "\xEF\xBB\xBF{\r\n{\r\n" + b + "\r\n}\r\n}\r\n",
       kBracketed},
      {"a byte-order mark further on is a token", "{\n\xEF\xBB\xBF\n}\n", kOld},
      {"face lines ended by lone carriage returns", "{\r{\r" + face + "\r}\r}\r", kNew},
      {"an old face line ended by a lone carriage return", "{\r{\r" + p + "W 0 0 1\r}\r}\r", kOld},
      {"a carriage return is whitespace where a line feed stands",
       "{\n{\n" + p + "W 0 0\r0 1 1\n}\n}\n", kNew},
      {"a carriage return breaks a face line where no line feed stands",
       "{\r{\r" + p + "W 0 0\r0 1 1\r}\r}\r", kOld},
      {"an old face line", "{\n{\n" + p + "W 0 0 1\n}\n}\n", kOld},
      {"an old face line after new ones",
       "{\n{\n" + face + "\n" + p + "W 0 0 1\n" + face + "\n}\n}\n", kOld},
      {"a sixth number", "{\n{\n" + face + " 1\n}\n}\n", kOld},
      {"two face lines on one line", "{\n{\n" + face + " " + face + "\n}\n}\n", kOld},
      {"a face line across lines", "{\n{\n" + p + "W 0 0\n0 1 1\n}\n}\n", kOld},
      {"a comment inside a face line", "{\n{\n" + p + "W 0 0 // 0 1 1\n}\n}\n", kOld},
      {"a number that is not one", "{\n{\n" + p + "W 0 0 0 1 x\n}\n}\n", kOld},
      {"a point that is not one", "{\n{\n( 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0 1 1\n}\n}\n", kOld},
      {"a mark run into a number", "{\n{\n(0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0 1 1\n}\n}\n", kOld},
      {"a brush closed by }x", "{\n{\n" + face + "\n}x\n}\n", kOld},
      {"a brush never closed", "{\n{\n" + face + "\n", kOld},
      {"an entity never closed", "{\n\"k\" \"v\"\n", kOld},
      {"a key without its value on the line", "{\n\"k\"\n\"v\"\n}\n", kOld},
      {"a quote never closed", "{\n\"k\" \"v\n}\n", kOld},
      {"a quote never closed between entities", "{\n}\n\"", kOld},
      {"a token outside an entity", "{\n}\nx\n", kOld},
      {"a lone } outside an entity", "}\n", kOld},
      // The bracketed-axes form, alone and beside the five-number one.
      {"bracketed axes as editors write them",
       "// c\r\n{\r\n\"wad\" \"" + wad + "\"\r\n{\r\n" + b + "\r\n" + p +
           "\"a b\" [ 1e+00 -0 0 -1.5E-3 ] [ .5 1 -0. 2e7 ] -0 0.5 -1 // c\r\n}\r\n}\r\n",
       kBracketed},
      {"fractional and exponent points",
       "{\n{\n( 0.5 -0 1e3 ) ( 64 0 0 ) ( 0 -64 0 ) W [ 1 0 0 0 ] [ 0 1 0 0 ] 0 1 1\n}\n}\n",
       kBracketed},
      {"a texture name of any length", "{\n{\n" + p + std::string(300, 'T') + ax + "\n}\n}\n",
       kBracketed},
      {"bracketed and five-number faces", "{\n{\n" + b + "\n" + face + "\n}\n}\n", kNew},
      {"bracketed and five-number brushes", "{\n{\n" + b + "\n}\n{\n" + face + "\n}\n}\n", kNew},
      {"bracketed and an old face line", "{\n{\n" + b + "\n" + p + "W 0 0 1\n}\n}\n", kOld},
      {"a fourth number after the axes", "{\n{\n" + b + " 1\n}\n}\n", kOld},
      {"two numbers after the axes", "{\n{\n" + p + "W" + axes + " 0 1\n}\n}\n", kOld},
      {"three numbers in an axis", "{\n{\n" + p + "W [ 1 0 0 ] [ 0 1 0 0 ] 0 1 1\n}\n}\n", kOld},
      {"an axis not closed", "{\n{\n" + p + "W [ 1 0 0 0 [ 0 1 0 0 ] 0 1 1\n}\n}\n", kOld},
      {"a bracket run into a number", "{\n{\n" + p + "W [1 0 0 0 ] [ 0 1 0 0 ] 0 1 1\n}\n}\n",
       kOld},
      {"an exponent without digits", "{\n{\n" + p + "W [ 1e 0 0 0 ] [ 0 1 0 0 ] 0 1 1\n}\n}\n",
       kOld},
      {"an exponent with a point", "{\n{\n" + p + "W [ 1e1.5 0 0 0 ] [ 0 1 0 0 ] 0 1 1\n}\n}\n",
       kOld},
      {"a bracketed face across lines", "{\n{\n" + p + "W [ 1 0 0 0 ]\n[ 0 1 0 0 ] 0 1 1\n}\n}\n",
       kOld},
      {"an exponent in a five-number face", "{\n{\n" + p + "W 0 0 0 1e0 1\n}\n}\n", kNew},
      {"a fractional point in a five-number face",
       "{\n{\n( 0.5 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) W 0 0 0 1 1\n}\n}\n", kNew},
      {"an exponent point in a five-number face",
       "{\n{\n( 1e1 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) W 0 0 0 1 1\n}\n}\n", kNew},
  };
  // `c_str()` passes no length, so a text ends at its first NUL here; the file loop below writes
  // the bytes after the NUL as well.
  for (const auto& c : cases) EXPECT_EQ(NewFormOf(c.text.c_str()), c.form) << c.what;
  // Read from a file, with each place of the text in turn at the end of the first block read, so
  // that tokens, comments and face lines run on into the next one, every text is judged alike.
  // The comment before it ends as the text's lines do, and a byte-order mark stays first.
  test::ScratchDir dir;
  // Used for both the padding and the buffer size, which must agree for the block to end where
  // `before` says.
  constexpr std::size_t kBlock = TextSource::kMinBufferSize;
  const std::string mark = "\xEF\xBB\xBF";
  for (const auto& c : cases) {
    // The mark is skipped only at the very start and is a token elsewhere, so it is taken off here
    // and put back ahead of the padding comment.
    const bool marked = c.text.starts_with(mark);
    const std::string text = marked ? c.text.substr(mark.size()) : c.text;
    // A line feed added to a text that has only carriage returns would turn those into plain
    // whitespace: the row with "W 0 0\r0 1 1" between lone carriage returns would then change from
    // `kOld` to `kNew`.
    const char* lineEnd = c.text.find('\n') == std::string::npos ? "\r" : "\n";
    // Steps by one up to 16, then by more (18, 20, and 11 at a time from 160), which limits the
    // files written for long texts. The empty text gets no round.
    for (std::size_t before = 1; before <= c.text.size(); before += 1 + before / 16) {
      // Without a mark, the comment takes 2 + (kBlock - 3 - before) + 1 = kBlock - before bytes,
      // leaving `before` bytes of text in the first block. The subtraction is unsigned, so a row's
      // text must stay at least 3 bytes shorter than kBlock.
      const std::string padded =
          (marked ? mark : "") + "//" + std::string(kBlock - 3 - before, 'c') + lineEnd + text;
      test::WriteFile(dir / "f.map", padded);
      platform::File file = OpenInputFile((dir / "f.map").c_str());
      platform::PathInfo identity;
      int error = 0;
      ASSERT_TRUE(platform::Describe(file, &identity, &error));
      TextSource source;
      // Set before `OpenFile`, so that the first block already has the size the padding was
      // measured for.
      source.SetBufferSize(kBlock);
      source.SetOverlap(false);
      source.OpenFile(file, FileLength(file), identity);
      // EXPECT rather than ASSERT, so that a wrong verdict still reaches `Stop` and the next
      // round.
      EXPECT_EQ(CheckNewForm(source), c.form) << c.what << ", " << before << " bytes in block 1";
      // Ends the reading while `file` is still open and before the next round rewrites the same
      // path.
      source.Stop();
    }
  }
}

}  // namespace
}  // namespace korvel
