// Face lines written the usual way are judged straight from their bytes, in a portable instance
// and one for wide processors; every other line goes token by token. These tests hold both
// instances to the token by token reading: on lines built token by token, on generated maps, and
// on mutations of them read through small blocks, so that lines run across a block's end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/platform.h"
#include "tests/support/mapgen.h"
#include "tests/support/support.h"
#include "tool/conversion.h"
#include "tool/forms.h"

namespace korvel {
namespace {

constexpr FormCheckOptions kTokenByToken{.directFacePath = false, .wideFacePath = false};

// The ways of the direct check this processor has: the portable one, and the wide one where it
// runs.
std::vector<bool> Instances() {
  std::vector<bool> wide{false};
  if (WideFormLinesAvailable()) wide.push_back(true);
  return wide;
}

const char* Name(bool wide) { return wide ? "wide" : "portable"; }

// The generator's own, so that every run makes the same texts.
using Random = bench::detail::Random;
std::size_t Below(Random& random, std::size_t bound) {
  return static_cast<std::size_t>(random.Next() % bound);
}

// The face line of `tokens` after its "(", one space before each, and `lineEnd`.
std::string FaceLine(const std::vector<std::string>& tokens, const std::string& lineEnd = "\n") {
  std::string line = "(";
  for (const std::string& token : tokens) line += " " + token;
  return line + lineEnd;
}

std::vector<std::string> FiveNumberTokens() {
  return {"0", "0",   "0", ")", "(",     "64", "0",  "0",  ")",  "(",
          "0", "-64", "0", ")", "BRICK", "16", "-8", "90", "-1", "1"};
}

std::vector<std::string> AxesTokens() {
  return {"0", "0", "0", ")", "(",  "64", "0", "0", ")",  "(", "0",    "-64", "0",  ")",  "W",
          "[", "1", "0", "0", "16", "]",  "[", "0", "-1", "0", "-8.5", "]",   "90", "-1", "1"};
}

// What the direct check makes of `line` (from its "(" on), as held in a text whose held end is
// `line`'s end, or `padding` bytes further on.
FormLine Direct(const std::string& line, bool wide, std::size_t padding = 0) {
  const std::string held = line + std::string(padding, 'x');
  return CheckFormLine(held.c_str() + 1, held.c_str() + held.size(), wide);
}

// The token by token reading's verdict on `line` as a brush's one face line.
FormCheck Reading(const std::string& line) {
  return NewFormOf(("{\n{\n" + line + "}\n}\n").c_str(), kTokenByToken);
}

// Every line the direct check takes, it takes in the form the reading finds, and both instances
// take the same lines; `taken` says whether the line is one written the usual way, which the
// direct check must take.
void ExpectAsTheReading(const std::string& line, bool taken, const std::string& what) {
  const FormCheck reading = Reading(line);
  for (bool wide : Instances()) {
    for (std::size_t padding : {std::size_t{0}, std::size_t{200}}) {
      const FormLine direct = Direct(line, wide, padding);
      EXPECT_EQ(direct.form != LineForm::kOther, taken)
          << what << " (" << Name(wide) << ", padding " << padding << ")";
      if (direct.form == LineForm::kOther) continue;
      EXPECT_EQ(reading, direct.form == LineForm::kFiveNumbers ? FormCheck::kConverted
                                                               : FormCheck::kBracketedAxes)
          << what << " (" << Name(wide) << ")";
      EXPECT_EQ(1 + static_cast<std::size_t>(direct.end), line.find_first_of("\r\n")) << what;
    }
  }
}

// A number as editors mostly write it, which the direct check takes: a "-" first, digits with at
// most one "." among or before them.
bool PlainNumber(const std::string& token) {
  return IsAxesNumberToken(token) && token.find_first_of("eE+") == std::string::npos;
}

TEST(FormLines, EveryShortTokenInEachPlace) {
  // Every token of up to four bytes of these, in a coordinate, a five-number line's number, an
  // axis and a scale.
  const std::string alphabet = "05-+.ex";
  std::vector<std::string> tokens{""};
  for (std::size_t from = 0, length = 1; length <= 4; ++length) {
    const std::size_t to = tokens.size();
    for (std::size_t i = from; i < to; ++i) {
      for (char c : alphabet) tokens.push_back(tokens[i] + c);
    }
    from = to;
  }
  tokens.erase(tokens.begin());
  const struct {
    std::vector<std::string> line;
    std::size_t place;
  } places[] = {{FiveNumberTokens(), 0},
                {FiveNumberTokens(), 17},
                {AxesTokens(), 6},
                {AxesTokens(), 18},
                {AxesTokens(), 29}};
  for (const auto& place : places) {
    for (const std::string& token : tokens) {
      std::vector<std::string> line = place.line;
      line[place.place] = token;
      ExpectAsTheReading(FaceLine(line), PlainNumber(token),
                         "\"" + token + "\" at " + std::to_string(place.place));
    }
  }
}

TEST(FormLines, LayoutsAndLongNumbers) {
  const std::vector<std::string> five = FiveNumberTokens(), axes = AxesTokens();
  auto with = [](std::vector<std::string> tokens, std::size_t place, const std::string& token) {
    tokens[place] = token;
    return tokens;
  };
  const std::string name100(100, 'N');
  const struct {
    const char* what;
    std::string line;
    bool taken;
  } cases[] = {
      {"five numbers", FaceLine(five), true},
      {"five numbers, CR LF", FaceLine(five, "\r\n"), true},
      {"bracketed axes", FaceLine(axes), true},
      {"bracketed axes, CR LF", FaceLine(axes, "\r\n"), true},
      {"a lone CR", FaceLine(five, "\r"), false},
      {"a CR before a token", FaceLine(five, "\r0\n"), false},
      {"a space after the last token", FaceLine(five, " \n"), false},
      {"four numbers and a space", FaceLine(with(five, 19, ""), "\n"), false},
      {"a comment after the last token", FaceLine(five, " // c\n"), false},
      {"two spaces", FaceLine(with(five, 15, " 16")), false},
      {"a tab", FaceLine(with(five, 15, "\t16")), false},
      {"a sixth number", FaceLine(with(five, 19, "1 1")), false},
      {"a fourth scale", FaceLine(with(axes, 29, "1 1")), false},
      {"a quoted name", FaceLine(with(five, 14, "\"BRICK\"")), false},
      {"a quoted name with a space", FaceLine(with(five, 14, "\"A B\"")), false},
      {"a name beginning with //", FaceLine(with(five, 14, "//W")), false},
      {"a name of a /", FaceLine(with(five, 14, "/")), true},
      {"a name with a quote", FaceLine(with(five, 14, "A\"B")), true},
      {"a name of a mark", FaceLine(with(five, 14, ")")), false},
      {"a name of a bracket", FaceLine(with(five, 14, "[")), false},
      {"a name of ten bytes", FaceLine(with(five, 14, "TRIM_LONG7")), true},
      {"a name of ten digits", FaceLine(with(five, 14, "1234567890")), false},
      {"a line past 128 bytes", FaceLine(with(five, 14, name100)), false},
      {"a quoted number", FaceLine(with(five, 16, "\"1\"")), false},
      {"a coordinate of nine bytes", FaceLine(with(five, 1, "-99999999")), true},
      {"a coordinate of ten bytes", FaceLine(with(five, 1, "-999999999")), false},
      {"a coordinate of ten digits", FaceLine(with(five, 1, "2147483647")), false},
      {"a coordinate out of 32 bits", FaceLine(with(five, 1, "2147483648")), false},
      {"a number of ten bytes", FaceLine(with(five, 18, "1.00000000")), false},
      {"an axis of ten digits", FaceLine(with(axes, 19, "2147483648")), true},
      {"an axis of forty bytes", FaceLine(with(axes, 19, std::string(40, '9'))), true},
      {"a coordinate with an exponent", FaceLine(with(axes, 2, "1e3")), false},
      {"a bracket for a parenthesis", FaceLine(with(five, 4, "[")), false},
      {"a parenthesis for a bracket", FaceLine(with(axes, 15, "(")), false},
      {"a bracket run into a number", FaceLine(with(axes, 15, "[1")), false},
      {"a mark run into a number", FaceLine(with(five, 3, "0)")), false},
      {"a NUL", FaceLine(five, std::string("\0\n", 2)), false},
      {"the line's end", "( 0 0 0 )", false},
  };
  for (const auto& c : cases) ExpectAsTheReading(c.line, c.taken, c.what);
}

// Face lines one after another are taken while each next line begins with "( "; the others are
// read token by token, and a brush's verdict stays the reading's.
TEST(FormLines, LinesAfterLines) {
  const std::string five = FaceLine(FiveNumberTokens()), axes = FaceLine(AxesTokens());
  const std::string fiveCrLf = FaceLine(FiveNumberTokens(), "\r\n");
  const std::string old = FaceLine(
      {"0", "0", "0", ")", "(", "1", "0", "0", ")", "(", "0", "1", "0", ")", "W", "0", "0", "1"});
  const std::string lines[] = {five,
                               axes,
                               fiveCrLf,
                               old,
                               "(" + five.substr(2),
                               "(\t" + five.substr(2),
                               "(  " + five.substr(2),
                               " " + five,
                               "// c\n",
                               "\n",
                               "\r\n",
                               "}\n{\n",
                               "}\r\n{\r\n",
                               "}\n",
                               "}\n{ \n",
                               "}\n{\n{\n",
                               "} {\n",
                               "}\n// c\n{\n",
                               "( \"\" 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 0 1 1\n",
                               five.substr(0, five.size() - 1) + " 1\n"};
  for (const std::string& first : lines) {
    for (const std::string& second : lines) {
      for (const std::string& third : {five, axes, old}) {
        const std::string text = "{\n{\n" + first + second + third + "}\n}\n";
        const FormCheck reading = NewFormOf(text.c_str(), kTokenByToken);
        for (bool wide : Instances()) {
          EXPECT_EQ(NewFormOf(text.c_str(), {.directFacePath = true, .wideFacePath = wide}),
                    reading)
              << Name(wide) << ": " << text;
        }
      }
    }
  }
}

// Quoted tokens, which the reading judges only where a number may stand, before the tokens after
// them on the line.
TEST(FormLines, QuotedTokensBeforeOthers) {
  const std::string p = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) ";
  const struct {
    std::string face;
    FormCheck form;
  } cases[] = {
      {p + "\"my tex\" -0 0.5 90 -1 1", FormCheck::kConverted},
      {p + "\"W\" 16 -8 90 -1 1", FormCheck::kConverted},
      {p + "\"W\" \"16\" -8 90 -1 1", FormCheck::kConverted},
      {p + "\"W\" \"x\" -8 90 -1 1", FormCheck::kOldForm},
      {p + "\"W\" \"1e3\" -8 90 -1 1", FormCheck::kConverted},
      {p + "\"W\" [ \"1\" 0 0 0 ] [ 0 1 0 0 ] 0 1 1", FormCheck::kBracketedAxes},
      {p + "\"a long name\" [ 1 0 0 0 ] [ 0 1 0 0 ] \"w\" 1 1", FormCheck::kOldForm},
      {"( \"0\" 0 0 ) ( 1 0 0 ) ( 0 1 0 ) W 4 8 90 -1 1", FormCheck::kConverted},
  };
  for (const auto& c : cases) {
    const std::string text = "{\n\"wad\" \"w\"\n{\n" + c.face + "\n}\n}\n";
    EXPECT_EQ(NewFormOf(text.c_str(), kTokenByToken), c.form) << c.face;
    for (bool wide : Instances()) {
      EXPECT_EQ(NewFormOf(text.c_str(), {.directFacePath = true, .wideFacePath = wide}), c.form)
          << c.face;
    }
  }
}

// A line cut anywhere before its line end, at the end of what is held, is left to the reading,
// which reads on; cut after it, it is taken.
TEST(FormLines, HeldEndAnywhere) {
  for (const std::string& line : {FaceLine(FiveNumberTokens(), "\r\n"), FaceLine(AxesTokens())}) {
    for (std::size_t cut = 1; cut <= line.size(); ++cut) {
      const std::string held = line.substr(0, cut);
      for (bool wide : Instances()) {
        const FormLine direct = CheckFormLine(held.c_str() + 1, held.c_str() + cut, wide);
        EXPECT_EQ(direct.form != LineForm::kOther, cut == line.size()) << cut << " " << Name(wide);
      }
    }
  }
}

// A generated map in the bracketed-axes form, with the numbers editors write, exponents among
// them, and comments, CR LF line ends and long values.
std::string BracketedMap(std::uint64_t seed, std::size_t bytes) {
  static const char* const kNumbers[] = {
      "0",     "-0",     "1",  "-1", "0.5",      "-0.25",   "128",       "-4096",
      "1e-05", "2.5E+3", ".5", "4.", "0.000000", "-1.5e-3", "65536.125", "+2"};
  Random random{seed};
  auto number = [&] { return std::string(kNumbers[Below(random, std::size(kNumbers))]); };
  std::string out = "// bracketed\r\n{\r\n\"classname\" \"worldspawn\"\r\n\"wad\" \"" +
                    std::string(200, 'w') + "\"\r\n";
  while (out.size() < bytes) {
    out += "{\r\n";
    for (int face = 0; face < 4; ++face) {
      out += "( ";
      for (int i = 0; i < 9; ++i)
        out += number() + (i % 3 == 2 ? " ) " : " ") + (i % 3 == 2 && i < 8 ? "( " : "");
      out += "TEX_" + std::to_string(Below(random, 9)) + " [ ";
      for (int i = 0; i < 4; ++i) out += number() + " ";
      out += "] [ ";
      for (int i = 0; i < 4; ++i) out += number() + " ";
      out += "] " + number() + " " + number() + " " + number() + "\r\n";
    }
    out += Below(random, 8) == 0 ? "} // brush\r\n" : "}\r\n";
  }
  return out + "}\r\n";
}

// `text` changed in a few places, by bytes that matter to the reading.
std::string Mutated(std::string text, Random& random) {
  static const char kBytes[] = " \t\r\n\"/()[]{}-+.eE059x\x7f\xef";
  const std::size_t changes = 1 + Below(random, 3);
  for (std::size_t i = 0; i < changes && !text.empty(); ++i) {
    const std::size_t at = Below(random, text.size());
    const char byte = kBytes[Below(random, sizeof kBytes - 1)];
    switch (Below(random, 4)) {
      case 0:
        text[at] = byte;
        break;
      case 1:
        text.insert(at, 1, byte);
        break;
      case 2:
        text.erase(at, 1 + Below(random, 3));
        break;
      default:
        text.insert(at, text.substr(at, Below(random, 40)));
        break;
    }
  }
  return text;
}

// The verdict on `text` read from a file through blocks of the least size, its first block
// ending `shift` bytes further into the text for a larger `shift`.
FormCheck FormOfFile(const test::ScratchDir& dir, const std::string& text, std::size_t shift,
                     const FormCheckOptions& options) {
  const std::string path = dir / "m.map";
  test::WriteFile(path, "//" + std::string(shift, '-') + "\n" + text);
  platform::File file = OpenInputFile(path.c_str());
  platform::PathInfo info;
  int error = 0;
  if (!platform::Describe(file, &info, &error)) return FormCheck::kReadFailed;
  TextSource source;
  source.SetBufferSize(TextSource::kMinBufferSize);
  source.SetOverlap(false);
  source.OpenFile(file, FileLength(file), info);
  const FormCheck form = CheckNewForm(source, nullptr, options);
  source.Stop();
  return form;
}

// Generated maps in both new forms, and mutations of them, get one verdict from every way, read
// whole in memory and from a file through small blocks.
TEST(FormLines, GeneratedAndMutatedMapsAsTheReading) {
  std::string five;
  {
    Conversion conversion;
    ASSERT_EQ(conversion.ConvertText(
                  bench::GenerateMap(7, 20000, bench::MapKind::kRealLike).c_str(), &five),
              0);
  }
  const std::string axes = BracketedMap(11, 20000);
  ASSERT_EQ(NewFormOf(five.c_str(), kTokenByToken), FormCheck::kConverted);
  ASSERT_EQ(NewFormOf(axes.c_str(), kTokenByToken), FormCheck::kBracketedAxes);
  // Every face line of the five-number map, as korvel writes them, is taken straight.
  for (std::size_t at = five.find("\n("); at != std::string::npos; at = five.find("\n(", at + 1)) {
    for (bool wide : Instances()) {
      EXPECT_EQ(CheckFormLine(five.c_str() + at + 2, five.c_str() + five.size(), wide).form,
                LineForm::kFiveNumbers)
          << at;
    }
  }
  test::ScratchDir dir;
  Random random{2027};
  int verdicts[5] = {};
  for (int round = 0; round < 400; ++round) {
    const std::string& base = round % 2 == 0 ? five : axes;
    const std::string text = round < 4 ? base : Mutated(base, random);
    const FormCheck reading = NewFormOf(text.c_str(), kTokenByToken);
    ++verdicts[static_cast<int>(reading)];
    const std::size_t shift = Below(random, TextSource::kMinBufferSize);
    const FormCheck fromFile = FormOfFile(dir, text, shift, kTokenByToken);
    for (bool wide : Instances()) {
      const FormCheckOptions direct{.directFacePath = true, .wideFacePath = wide};
      EXPECT_EQ(NewFormOf(text.c_str(), direct), reading) << round << " " << Name(wide);
      EXPECT_EQ(FormOfFile(dir, text, shift, direct), fromFile)
          << round << " " << Name(wide) << ", shifted " << shift;
    }
  }
  // The mutations reach every verdict of a text in memory.
  for (FormCheck form : {FormCheck::kConverted, FormCheck::kBracketedAxes, FormCheck::kOldForm}) {
    EXPECT_GT(verdicts[static_cast<int>(form)], 0) << static_cast<int>(form);
  }
}

}  // namespace
}  // namespace korvel
