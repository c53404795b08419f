/*
 * Checks IsNumberToken on single tokens and IsConvertedText on whole map texts, from tables of
 * inputs with the answer expected. A text counts as converted when its face lines each have three
 * points, a texture and five numbers, and its braces and quotes close; one with no face line
 * passes too. Accepted forms stand beside near misses, and the token or the case's description is
 * printed on failure, so a change in either function points at the rule it touched.
 */
#include "tool/converted.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

// The part before the point has to fit a 32-bit int, sign included: 2147483647.9 passes, while
// 2147483648 and -2147483649 fail. One side of the point may be empty but not both, so "4." and
// ".5" pass and "." does not.
TEST(IsNumberToken, WhatTheConverterAndEditorsWrite) {
  const struct {
    const char* token;
    bool number;
  } cases[] = {
      {"0", true},           {"-0", true},           {"90", true},          {"-1", true},
      {"+3", true},          {"007", true},          {"12.5", true},        {"-0.25", true},
      {".5", true},          {"-.5", true},          {"4.", true},          {"2147483647", true},
      {"-2147483648", true}, {"2147483647.9", true}, {"2147483648", false}, {"-2147483649", false},
      {"", false},           {"-", false},           {".", false},          {"+-1", false},
      {"1.2.3", false},      {"1e3", true},          {"0x10", false},       {"12abc", false},
      {" 1", false},         {"1,5", false},         {"W", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNumberToken(c.token), c.number) << c.token;
}

// Exponents, as editors write large and small numbers: an "e" after a digit, a sign, digits.
TEST(IsNumberToken, Exponents) {
  // The range rule looks at the digits before the exponent, not at the resulting value:
  // 2147483647e9 passes here and 2147483648e0 is refused below.
  for (const char* number : {"1e3", "-1.5E-05", ".5e+2", "4.e1", "2147483647e9"}) {
    EXPECT_TRUE(IsNumberToken(number)) << number;
  }
  for (const char* other :
       {"1e", "1e+", "e3", ".e3", "1e3e", "1e3.5", "1e--3", "1e3-", "2147483648e0"}) {
    EXPECT_FALSE(IsNumberToken(other)) << other;
  }
}

TEST(IsConvertedText, WholeTexts) {
  // Ends in a space so that a texture name can follow directly.
  const std::string p = "( 0 0 0 ) ( 64 0 0 ) ( 0 -64 0 ) ";
  const std::string face = p + "BRICK 16 -8 90 -1 1";
  const std::string wad(459, 'w');
  const struct {
    const char* what;
    std::string text;
    bool converted;
  } cases[] = {
      {"what korvel writes", "{\r\n{\r\n" + face + "\r\n}\r\n\"wad\" \"a.wad\"\r\n}\r\n", true},
      {"LF lines, spacing, comments between and after face lines",
       "// c\n{\n \"k\"\t\"v\" // c\n{\n// c\n\t" + p + "W 0 0 0 1 1 // c\n" + p +
           "W 1.5 -0 0 0.5 -0.5\n}\n{\n}\n}\n{ }",
       true},
      {"quoted texture names and numbers", "{\n{\n" + p + "\"a b\" \"1\" 2 3 4 5\n}\n}", true},
      {"tokens of any length",
       "{\n\"wad\" \"" + wad + "\"\n{\n" + p + std::string(300, 'T') + " 0 0 0 1 1\n}\n}\n", true},
      {"no face line at all", "{\n\"k\" \"v\"\n}\n{\n{\n}\n}\n", true},
      {"empty text", "", true},
      {"a NUL byte ends the text", std::string("{\n}\n\0{", 6), true},
      {"an old face line", "{\n{\n" + p + "W 0 0 1\n}\n}\n", false},
      {"an old face line after new ones",
       "{\n{\n" + face + "\n" + p + "W 0 0 1\n" + face + "\n}\n}\n", false},
      {"a sixth number", "{\n{\n" + face + " 1\n}\n}\n", false},
      {"two face lines on one line", "{\n{\n" + face + " " + face + "\n}\n}\n", false},
      {"a face line across lines", "{\n{\n" + p + "W 0 0\n0 1 1\n}\n}\n", false},
      {"a comment inside a face line", "{\n{\n" + p + "W 0 0 // 0 1 1\n}\n}\n", false},
      {"a number that is not one", "{\n{\n" + p + "W 0 0 0 1 x\n}\n}\n", false},
      {"a point that is not one", "{\n{\n( 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0 1 1\n}\n}\n", false},
      {"a mark run into a number", "{\n{\n(0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0 1 1\n}\n}\n", false},
      {"a brush closed by }x", "{\n{\n" + face + "\n}x\n}\n", false},
      {"a brush never closed", "{\n{\n" + face + "\n", false},
      {"an entity never closed", "{\n\"k\" \"v\"\n", false},
      {"a key without its value on the line", "{\n\"k\"\n\"v\"\n}\n", false},
      {"a quote never closed", "{\n\"k\" \"v\n}\n", false},
      {"a quote never closed between entities", "{\n}\n\"", false},
      {"a token outside an entity", "{\n}\nx\n", false},
      {"a lone } outside an entity", "}\n", false},
  };
  // c_str() gives a text that ends at its first NUL. The NUL case is built with an explicit length
  // of 6, so its unclosed brace is in the string but behind that end.
  for (const auto& c : cases) EXPECT_EQ(IsConvertedText(c.text.c_str()), c.converted) << c.what;
}

}  // namespace
}  // namespace korvel
