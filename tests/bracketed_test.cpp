// The bracketed-axes conversion (-b) in both layouts: face lines in and out, the first entity's
// "mapversion", and, over generated maps and the corpus, its agreement with the five-number
// conversion on what a face means.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fatal.h"
#include "tests/support/mapgen.h"
#include "tests/support/support.h"
#include "tool/conversion.h"

namespace korvel {
namespace {

struct Converted {
  int result = 0;
  std::string text;
  std::string fatal;  // the fatal error's message, or "<no fatal error>"
};

enum class Path { kTokens, kPortable, kWide };

Converted ConvertBy(const std::string& text, bool bracketed, bool keep, Path path) {
  Converted converted;
  converted.fatal = test::FatalMessage([&] {
    Conversion conversion(ConversionOptions{.wideFacePath = path == Path::kWide,
                                            .directFacePath = path != Path::kTokens});
    conversion.bracketed = bracketed;
    conversion.keepLayout = keep;
    converted.result = conversion.ConvertText(text.c_str(), &converted.text);
  });
  return converted;
}

// The conversion of `text`, the same by every face path there is.
Converted Convert(const std::string& text, bool bracketed, bool keep) {
  const Converted tokens = ConvertBy(text, bracketed, keep, Path::kTokens);
  for (Path path : {Path::kPortable, Path::kWide}) {
    if (path == Path::kWide && !WideFacePathAvailable()) continue;
    const Converted direct = ConvertBy(text, bracketed, keep, path);
    EXPECT_EQ(direct.result, tokens.result) << text;
    EXPECT_EQ(direct.fatal, tokens.fatal) << text;
    EXPECT_EQ(direct.text, tokens.text) << text;
  }
  return tokens;
}

// The points of each row (see the axes' table), in the winding that gives that row's normal.
const char* const kRowPoints[6] = {
    "( 64 0 0 ) ( 0 0 0 ) ( 0 64 0 )", "( 0 64 0 ) ( 0 0 0 ) ( 64 0 0 )",
    "( 0 64 0 ) ( 0 0 0 ) ( 0 0 64 )", "( 0 0 64 ) ( 0 0 0 ) ( 0 64 0 )",
    "( 0 0 64 ) ( 0 0 0 ) ( 64 0 0 )", "( 64 0 0 ) ( 0 0 0 ) ( 0 0 64 )",
};
// Each row's axes, unturned and turned, with the offsets 4 and 8 in them.
const char* const kRowAxes[6][2] = {
    {"[ 1 0 0 4 ] [ 0 -1 0 8 ]", "[ 0 1 0 4 ] [ 1 0 0 8 ]"},
    {"[ 1 0 0 4 ] [ 0 -1 0 8 ]", "[ 0 1 0 4 ] [ 1 0 0 8 ]"},
    {"[ 0 1 0 4 ] [ 0 0 -1 8 ]", "[ 0 0 1 4 ] [ 0 1 0 8 ]"},
    {"[ 0 1 0 4 ] [ 0 0 -1 8 ]", "[ 0 0 1 4 ] [ 0 1 0 8 ]"},
    {"[ 1 0 0 4 ] [ 0 0 -1 8 ]", "[ 0 0 1 4 ] [ 1 0 0 8 ]"},
    {"[ 1 0 0 4 ] [ 0 0 -1 8 ]", "[ 0 0 1 4 ] [ 1 0 0 8 ]"},
};
// The flags table: whether turned, and the rotation and scales written.
const struct {
  int turned;
  const char* alignment;
} kFlags[8] = {{0, "0 1 1"},  {1, "90 -1 1"}, {0, "0 -1 1"},  {1, "90 -1 -1"},
               {0, "0 1 -1"}, {1, "90 1 1"},  {0, "0 -1 -1"}, {1, "90 1 -1"}};

// A map of one brush in the world holding `face`, as a run of either layout writes it: the
// default's CR LF lines, the pair after the brush; -k's own lines, the pair after the "{" line.
std::string MapOf(const std::string& face) { return "{\n{\n" + face + "\n}\n}\n"; }
std::string DefaultOut(const std::string& face) {
  return "{\r\n{\r\n" + face + "\r\n}\r\n\"mapversion\" \"220\"\r\n}\r\n";
}
std::string KeptOut(const std::string& face) {
  return "{\n\"mapversion\" \"220\"\n{\n" + face + "\n}\n}\n";
}

TEST(Bracketed, EachRowAndFlags) {
  for (int row = 0; row < 6; ++row) {
    for (int flags = 0; flags < 8; ++flags) {
      const std::string in = std::string(kRowPoints[row]) + " W 4 8 " + std::to_string(flags);
      const std::string out = std::string(kRowPoints[row]) + " W " +
                              kRowAxes[row][kFlags[flags].turned] + " " + kFlags[flags].alignment;
      SCOPED_TRACE(in);
      EXPECT_EQ(Convert(MapOf(in), true, false).text, DefaultOut(out));
      EXPECT_EQ(Convert(MapOf(in), true, true).text, KeptOut(out));
    }
  }
}

TEST(Bracketed, FaceLines) {
  struct Case {
    const char* what;
    const char* in;
    const char* out;   // the default layout's face line
    const char* kept;  // -k's
  };
  const Case cases[] = {
      {"tie of +z and +x", "( 0 1 0 ) ( 0 0 0 ) ( -1 0 1 ) W 4 8 0",
       "( 0 1 0 ) ( 0 0 0 ) ( -1 0 1 ) W [ 1 0 0 4 ] [ 0 -1 0 8 ] 0 1 1",
       "( 0 1 0 ) ( 0 0 0 ) ( -1 0 1 ) W [ 1 0 0 4 ] [ 0 -1 0 8 ] 0 1 1"},
      {"tie of -x, -y and +z", "( 0 1 1 ) ( 0 0 0 ) ( -1 1 0 ) W 4 8 1",
       "( 0 1 1 ) ( 0 0 0 ) ( -1 1 0 ) W [ 0 1 0 4 ] [ 1 0 0 8 ] 90 -1 1",
       "( 0 1 1 ) ( 0 0 0 ) ( -1 1 0 ) W [ 0 1 0 4 ] [ 1 0 0 8 ] 90 -1 1"},
      {"three points on a line", "( 0 0 0 ) ( 16 16 16 ) ( 32 32 32 ) W 4 8 2",
       "( 0 0 0 ) ( 16 16 16 ) ( 32 32 32 ) W [ 1 0 0 4 ] [ 0 -1 0 8 ] 0 -1 1",
       "( 0 0 0 ) ( 16 16 16 ) ( 32 32 32 ) W [ 1 0 0 4 ] [ 0 -1 0 8 ] 0 -1 1"},
      {"negative, off the axes: n = (1536, 1024, -5120)",
       "( -64 -32 -16 ) ( -128 -96 -48 ) ( -16 -64 -8 ) W -4 -8 5",
       "( -64 -32 -16 ) ( -128 -96 -48 ) ( -16 -64 -8 ) W [ 0 1 0 -4 ] [ 1 0 0 -8 ] 90 1 1",
       "( -64 -32 -16 ) ( -128 -96 -48 ) ( -16 -64 -8 ) W [ 0 1 0 -4 ] [ 1 0 0 -8 ] 90 1 1"},
      {"a normal past 64 bits",
       "( 2147483647 -2147483648 0 ) ( -2147483648 -2147483648 0 ) ( -2147483648 2147483647 0 ) "
       "W 4 8 4",
       "( 2147483647 -2147483648 0 ) ( -2147483648 -2147483648 0 ) ( -2147483648 2147483647 0 ) "
       "W [ 1 0 0 4 ] [ 0 -1 0 8 ] 0 1 -1",
       "( 2147483647 -2147483648 0 ) ( -2147483648 -2147483648 0 ) ( -2147483648 2147483647 0 ) "
       "W [ 1 0 0 4 ] [ 0 -1 0 8 ] 0 1 -1"},
      // Cut to integers the normal is (1, 0, 1), a tie won by +z; as written, (1.5, 0, 1): +x.
      {"fractions", "( 0 1 0 ) ( 0 0 0 ) ( -1 0 1.5 ) W 4.5 -0 6",
       "( 0 1 0 ) ( 0 0 0 ) ( -1 0 1 ) W [ 1 0 0 4 ] [ 0 -1 0 0 ] 0 -1 -1",
       "( 0 1 0 ) ( 0 0 0 ) ( -1 0 1.5 ) W [ 0 1 0 4.5 ] [ 0 0 -1 -0 ] 0 -1 -1"},
      // -k keeps the offsets' bytes, quotes too, but writes those it reads otherwise as numbers;
      // the spaces between them go, a comment after the flags stays.
      {"offsets as written", "( 64 0 0 ) ( 0 0 0 ) ( 0 64 0 ) W\t\"+4\"   8abc  15 // x",
       "( 64 0 0 ) ( 0 0 0 ) ( 0 64 0 ) W [ 0 1 0 4 ] [ 1 0 0 8 ] 90 1 -1",
       "( 64 0 0 ) ( 0 0 0 ) ( 0 64 0 ) W\t[ 0 1 0 \"+4\" ] [ 1 0 0 8 ] 90 1 -1 // x"},
      {"points no numbers", "( 64x 0 0 ) ( 0 0 0 ) ( 0 1e2 0 ) W 4 8 0",
       "( 64 0 0 ) ( 0 0 0 ) ( 0 1 0 ) W [ 1 0 0 4 ] [ 0 -1 0 8 ] 0 1 1",
       "( 64 0 0 ) ( 0 0 0 ) ( 0 1e2 0 ) W [ 1 0 0 4 ] [ 0 -1 0 8 ] 0 1 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Convert(MapOf(c.in), true, false).text, DefaultOut(c.out));
    EXPECT_EQ(Convert(MapOf(c.in), true, true).text, KeptOut(c.kept));
  }
}

TEST(Bracketed, WorldKey) {
  const std::string face = "( 64 0 0 ) ( 0 0 0 ) ( 0 64 0 ) W 0 0 0";
  const std::string done = "( 64 0 0 ) ( 0 0 0 ) ( 0 64 0 ) W [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1";
  struct Case {
    const char* what;
    std::string in, out, kept;
  };
  const Case cases[] = {
      {"added, CR LF", "{\r\n\"classname\" \"worldspawn\"\r\n{\r\n" + face + "\r\n}\r\n}\r\n",
       "{\r\n{\r\n" + done +
           "\r\n}\r\n\"mapversion\" \"220\"\r\n\"classname\" \"worldspawn\"\r\n}\r\n",
       "{\r\n\"mapversion\" \"220\"\r\n\"classname\" \"worldspawn\"\r\n{\r\n" + done +
           "\r\n}\r\n}\r\n"},
      {"set, and the later entities' left",
       "{ // world\n\"mapversion\" \"100\"\n\"a\" \"b\"\n{\n" + face + "\n}\n}\n" +
           "{\n\"mapversion\" \"7\"\n}\n",
       "{\r\n{\r\n" + done + "\r\n}\r\n\"a\" \"b\"\r\n\"mapversion\" \"220\"\r\n}\r\n" +
           "{\r\n\"mapversion\" \"7\"\r\n}\r\n",
       "{ // world\n\"mapversion\" \"220\"\n\"a\" \"b\"\n{\n" + done + "\n}\n}\n" +
           "{\n\"mapversion\" \"7\"\n}\n"},
      {"two made one, one that shares its line",
       "{\n{\n" + face + "\n}\n\"mapversion\" \"1\"\n  \"x\" \"y\" mapversion 220 \n}\n",
       "{\r\n{\r\n" + done + "\r\n}\r\n\"mapversion\" \"220\"\r\n\"x\" \"y\"\r\n}\r\n",
       "{\n\"mapversion\" \"220\"\n{\n" + done + "\n}\n  \"x\" \"y\"  \n}\n"},
      {"more on the opening line", "{ \"classname\" \"worldspawn\"\n{\n" + face + "\n}\n}\n",
       "{\r\n{\r\n" + done +
           "\r\n}\r\n\"mapversion\" \"220\"\r\n\"classname\" \"worldspawn\"\r\n}\r\n",
       "{\n\"mapversion\" \"220\"\n \"classname\" \"worldspawn\"\n{\n" + done + "\n}\n}\n"},
      {"a world without faces", "{\n\"classname\" \"worldspawn\"\n}\n",
       "{\r\n\"mapversion\" \"220\"\r\n\"classname\" \"worldspawn\"\r\n}\r\n",
       "{\n\"mapversion\" \"220\"\n\"classname\" \"worldspawn\"\n}\n"},
      {"no entity", "// nothing\n", "", "// nothing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Convert(c.in, true, false).text, c.out);
    EXPECT_EQ(Convert(c.in, true, true).text, c.kept);
  }
  // A map without faces is converted again at each run: its pair stays one, in its place.
  const std::string kept = "{ \"classname\" \"worldspawn\"\n}\n";
  const std::string once = Convert(kept, true, true).text;
  EXPECT_EQ(once, "{\n\"mapversion\" \"220\"\n \"classname\" \"worldspawn\"\n}\n");
  EXPECT_EQ(Convert(once, true, true).text, once);
}

// A face line's numbers, as a compiler reads them: the nine point coordinates, then the rest
// after the texture name, brackets left out.
struct FaceNumbers {
  double points[3][3];
  std::vector<double> rest;
};

std::vector<FaceNumbers> FacesOf(const std::string& text) {
  std::vector<FaceNumbers> faces;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Tokens as the map format splits them: quoted ones run to the next quote.
    std::vector<std::string> tokens;
    for (std::size_t at = 0; at < line.size();) {
      if (static_cast<unsigned char>(line[at]) <= ' ') {
        ++at;
      } else if (line.compare(at, 2, "//") == 0) {
        break;
      } else if (line[at] == '"') {
        // One that runs past its line's end holds no face line's number.
        const std::size_t close = line.find('"', at + 1);
        if (close == std::string::npos) break;
        tokens.push_back(line.substr(at + 1, close - at - 1));
        at = close + 1;
      } else {
        std::size_t stop = at;
        while (stop < line.size() && static_cast<unsigned char>(line[stop]) > ' ') ++stop;
        tokens.push_back(line.substr(at, stop - at));
        at = stop;
      }
    }
    if (tokens.size() < 19 || tokens[0] != "(") continue;
    FaceNumbers face;
    for (int p = 0; p < 3; ++p) {
      for (int i = 0; i < 3; ++i) {
        face.points[p][i] =
            std::strtod(tokens[static_cast<std::size_t>(p * 5 + 1 + i)].c_str(), nullptr);
      }
    }
    for (std::size_t t = 16; t < tokens.size(); ++t) {
      if (tokens[t] == "[" || tokens[t] == "]") continue;
      face.rest.push_back(std::strtod(tokens[t].c_str(), nullptr));
    }
    faces.push_back(face);
  }
  return faces;
}

// The axes the rule gives a five-number face, each divided by its scale: the base row nearest the
// face's normal, turned by the rotation as a compiler turns it. The normal is worked out exactly
// from integer points (`exact`), else in double precision.
void FiveNumberAxes(const FaceNumbers& face, bool exact, double u[3], double v[3]) {
  static const double kRows[6][3][3] = {
      {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}}, {{0, 0, -1}, {1, 0, 0}, {0, -1, 0}},
      {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}, {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
      {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}}};
  const auto& p = face.points;
  double a[3], b[3];
  for (int i = 0; i < 3; ++i) {
    a[i] = p[0][i] - p[1][i];
    b[i] = p[2][i] - p[1][i];
  }
  auto nearest = [&]<typename Number>(Number) {
    Number x[3], y[3];
    for (int i = 0; i < 3; ++i) {
      x[i] = static_cast<Number>(a[i]);
      y[i] = static_cast<Number>(b[i]);
    }
    const Number n[3] = {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2],
                         x[0] * y[1] - x[1] * y[0]};
    int best = 0;
    Number greatest = 0;
    for (int row = 0; row < 6; ++row) {
      Number dot = 0;
      for (int i = 0; i < 3; ++i) dot += n[i] * static_cast<Number>(kRows[row][0][i]);
      if (dot > greatest) {
        greatest = dot;
        best = row;
      }
    }
    return best;
  };
  __extension__ using Exact = __int128;
  const int best = exact ? nearest(Exact{}) : nearest(double{});
  const double angle = face.rest[2] * std::acos(-1.0) / 180;
  const double sine = std::round(std::sin(angle)), cosine = std::round(std::cos(angle));
  const double* axes[2] = {kRows[best][1], kRows[best][2]};
  const int s = axes[0][0] != 0 ? 0 : axes[0][1] != 0 ? 1 : 2;
  const int t = axes[1][0] != 0 ? 0 : axes[1][1] != 0 ? 1 : 2;
  double* out[2] = {u, v};
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 3; ++i) out[k][i] = axes[k][i];
    out[k][s] = cosine * axes[k][s] - sine * axes[k][t];
    out[k][t] = sine * axes[k][s] + cosine * axes[k][t];
    for (int i = 0; i < 3; ++i) out[k][i] /= face.rest[3 + static_cast<std::size_t>(k)];
  }
}

// The five-number and the bracketed conversions of `text`, in one layout, agree: the same result
// and fatal error, the same faces, and on each face the same texture coordinates for its points.
void ExpectSameMeaning(const std::string& text, bool keep) {
  const Converted five = Convert(text, false, keep), axes = Convert(text, true, keep);
  ASSERT_EQ(axes.result, five.result);
  ASSERT_EQ(axes.fatal, five.fatal);
  if (five.result != 0 || five.fatal != "<no fatal error>") return;
  const std::vector<FaceNumbers> fives = FacesOf(five.text), bracketed = FacesOf(axes.text);
  ASSERT_EQ(bracketed.size(), fives.size());
  for (std::size_t f = 0; f < fives.size(); ++f) {
    const FaceNumbers &a = fives[f], &b = bracketed[f];
    ASSERT_EQ(a.rest.size(), 5u);
    ASSERT_EQ(b.rest.size(), 11u);
    double u[3], v[3];
    FiveNumberAxes(a, !keep, u, v);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.points[i]), sizeof a.points[i]),
                std::string(reinterpret_cast<const char*>(b.points[i]), sizeof b.points[i]));
    }
    for (const auto& point : a.points) {
      double s5 = a.rest[0], t5 = a.rest[1];
      double s = b.rest[3], t = b.rest[7];
      for (int i = 0; i < 3; ++i) {
        s5 += point[i] * u[i];
        t5 += point[i] * v[i];
        s += point[i] * b.rest[static_cast<std::size_t>(i)] / b.rest[9];
        t += point[i] * b.rest[static_cast<std::size_t>(4 + i)] / b.rest[10];
      }
      EXPECT_EQ(s, s5) << f;
      EXPECT_EQ(t, t5) << f;
    }
  }
}

// Random face lines of the forms the direct paths take and refuse: every path writes them alike,
// and each means what its five-number conversion means.
TEST(Bracketed, RandomLinesAlikeByEveryPath) {
  // clang-format off
  const std::vector<std::string> numbers = {
      "0", "7", "-7", "4096", "-4096", "1234567", "-00", "007", "-0", "12.5", "-.5", ".", "-",
      "1.", "1..2", "1-", "+3", "x", "999999999", "2147483647", "-2147483648", "2147483648",
      "12345678901234", "1e3", "0.000000", "--1", "-.", ".5.", "123456789.1234567", "0.1",
      "99999999.99999999", "-16.015625"};
  // clang-format on
  test::RandomFaceLines lines(numbers, 2468);
  for (int round = 0; round < 3000; ++round) {
    const std::string line = lines.Next();
    const std::string map = "{\n{\n" + line + line + "}\n}\n";
    for (bool keep : {false, true}) {
      std::string shown;
      for (char c : line)
        shown += c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : std::string(1, c);
      SCOPED_TRACE(shown + (keep ? ", -k" : ""));
      ASSERT_NO_FATAL_FAILURE(ExpectSameMeaning(map, keep));
    }
  }
}

// Random face lines written the usual way, which the direct paths take, of numbers at the edges
// of their readers: signs, seven digits and eight, fractions of either, a "." alone at either
// end; and small ones. Every path writes them alike, and each means what its five-number
// conversion means.
TEST(Bracketed, UsualLinesAlikeByEveryPath) {
  // clang-format off
  const std::vector<std::string> numbers = {
      "0", "-0", "7", "-7", "64", "-4096", "1234567", "-1234567", "12345678", "-12345678",
      "999999999", "1.5", "-1.5", "5.", "-.5", ".25", "0.000000", "1490.500000", "-2835.25",
      "1234567.1234567", "-9999999.9999999", "0.12345678", "-12345678.5", "007", "-007.50", "1-2",
      "--1", "-", ".", "1.2.3"};
  // Small ones, whose normals lie near ties between rows, where any fault in a number shows.
  const std::vector<std::string> small = {"0", "-0", "1", "-1", "2", "-2", "1.5", "-.5", "5.",
                                          ".25", "-2.75", "0.500000"};
  // clang-format on
  std::uint64_t state = 1357;
  const auto pick = [&](std::size_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::size_t>((state >> 33) % n);
  };
  for (int round = 0; round < 2000; ++round) {
    std::string brush = "{\n";
    const std::vector<std::string>& points = round % 2 == 0 ? numbers : small;
    for (int face = 0; face < 3; ++face) {
      std::string line = "(";
      for (int point = 0; point < 3; ++point) {
        for (int axis = 0; axis < 3; ++axis) line += " " + points[pick(points.size())];
        line += point < 2 ? " ) (" : " )";
      }
      line += " TEX_" + std::to_string(pick(100));
      for (int n = 0; n < 3; ++n) line += " " + numbers[pick(numbers.size())];
      brush += line + (pick(2) == 0 ? "\n" : "\r\n");
    }
    const std::string map = "{\n" + brush + "}\n}\n";
    for (bool keep : {false, true}) {
      SCOPED_TRACE(brush + (keep ? ", -k" : ""));
      ASSERT_NO_FATAL_FAILURE(ExpectSameMeaning(map, keep));
    }
  }
}

TEST(Bracketed, MeansWhatTheFiveNumberFormMeans) {
  std::vector<std::string> maps;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    for (auto kind : {bench::MapKind::kPlain, bench::MapKind::kRealLike}) {
      maps.push_back(bench::GenerateMap(seed, 20000, kind));
    }
  }
  for (const char* name : {"room.map", "corridor.map", "quoted.map", "comments.map",
                           "longnames.map", "broken.map", "converted.map"}) {
    maps.push_back(test::ReadFile(std::string(KORVEL_CORPUS) + "/" + name));
  }
  for (const std::string& map : maps) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(map.substr(0, 60) + (keep ? ", -k" : ""));
      ASSERT_NO_FATAL_FAILURE(ExpectSameMeaning(map, keep));
    }
  }
}

}  // namespace
}  // namespace korvel
