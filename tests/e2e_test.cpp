#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace korvel::test {
namespace {

using Files = std::map<std::string, std::string>;

const std::string kBanner = "KORVEL (V29)\nFace alignment converter, by the korvel team\n";
const std::string kError = "************ ERROR ************\n";
const std::string kDir = "<dir>";

std::string Header(const std::string& name) { return "--------------\n" + name + "\n"; }

// A small map and what it converts to.
const std::string kMap =
    "// one entity\n{\n\"classname\" \"worldspawn\"\n\"wad\" \"base.wad\"\n{\n"
    "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 1\n}\n}\n";
const std::string kConverted =
    "{\r\n{\r\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 90 -1 1\r\n}\r\n"
    "\"wad\" \"base.wad\"\r\n\"classname\" \"worldspawn\"\r\n}\r\n";

// A run of korvel in a fresh directory: the files (and directories, "<dir>") it starts with, the
// arguments, and everything expected after it.
struct RunCase {
  const char* what;
  Files before;
  std::vector<std::string> args;
  std::string out;  // after the banner
  int status;
  Files after;
};

void MakeFiles(const ScratchDir& dir, const Files& files) {
  for (const auto& [name, bytes] : files) {
    if (bytes == kDir) {
      ASSERT_EQ(::mkdir((dir / name).c_str(), 0755), 0) << name;
    } else {
      WriteFile(dir / name, bytes);
    }
  }
}

// Every case runs one map at a time and with maps converted ahead of their turn by several
// workers: the console and the files are the same.
void Check(const RunCase& c) {
  for (const char* jobs : {"-j1", "-j8"}) {
    ScratchDir dir;
    MakeFiles(dir, c.before);
    std::vector<std::string> args = {jobs};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = RunKorvel(dir.path(), args);
    EXPECT_EQ(run.out, kBanner + c.out) << c.what << ", " << jobs;
    EXPECT_EQ(run.err, "") << c.what << ", " << jobs;
    EXPECT_EQ(run.status, c.status) << c.what << ", " << jobs;
    EXPECT_TRUE(SameFiles(Snapshot(dir.path()), c.after)) << c.what << ", " << jobs;
  }
}

TEST(EndToEnd, ConvertsMapsInPlaceKeepingTheirBackups) {
  static const char kNul[] = "{\r\n\"k\" \"x\ry\nz\"\r\n}\r\n\0\0\0";
  const std::string kNulMap(kNul, sizeof kNul - 1);
  const RunCase cases[] = {
      {"one map",
       {{"a.map", kMap}},
       {"a.map"},
       Header("a.map") + "    1 entities\n",
       0,
       {{"a.map", kConverted}, {"a.old", kMap}}},
      {"stale temporary and backup files are replaced",
       {{"a.map", kMap}, {"a.tmp", "stale"}, {"a.old", "older"}},
       {"a.map"},
       Header("a.map") + "    1 entities\n",
       0,
       {{"a.map", kConverted}, {"a.old", kMap}}},
      {"names with and without extensions, in order",
       {{"sub", kDir},
        {"sub/b.map", kMap},
        {"c", kMap},
        {".e", kMap},
        {"f.d", kDir},
        {"f.d/g", kMap},
        {".tmp", kMap}},
       {"sub/b.map", "c", ".e", "f.d/g", ".tmp"},
       Header("sub/b.map") + "    1 entities\n" + Header("c") + "    1 entities\n" + Header(".e") +
           "    1 entities\n" + Header("f.d/g") + "    1 entities\n" + Header(".tmp") +
           "    1 entities\n",
       0,
       {{"sub", kDir},
        {"sub/b.map", kConverted},
        {"sub/b.old", kMap},
        {"c", kConverted},
        {"c.old", kMap},
        {".e", kConverted},
        {".e.old", kMap},
        {"f.d", kDir},
        {"f.d/g", kConverted},
        {"f.d/g.old", kMap},
        {".tmp", kConverted},
        {".tmp.old", kMap}}},
      {"maps without entities become empty files; an empty one is already converted",
       {{"empty.map", ""}, {"empty.old", "older"}, {"notes.map", "// nothing\r\n  \t\n// here"}},
       {"empty.map", "notes.map"},
       Header("empty.map") + "empty.map is already converted\n" + Header("notes.map") +
           "    0 entities\n",
       0,
       {{"empty.map", ""},
        {"empty.old", "older"},
        {"notes.map", ""},
        {"notes.old", "// nothing\r\n  \t\n// here"}}},
      {"CR bytes, LF inside quotes, and a NUL byte that ends the text, only NULs after it",
       {{"a.map", kNulMap}},
       {"a.map"},
       Header("a.map") + "    1 entities\n",
       0,
       {{"a.map", "{\r\n\"k\" \"x\ry\r\nz\"\r\n}\r\n"}, {"a.old", kNulMap}}},
      {"texture names longer than 31 characters are kept whole",
       {{"a.map",
         "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) " + std::string(40, 'T') + " 0 0 4\n}\n}\n"}},
       {"a.map"},
       Header("a.map") + "    1 entities\n",
       0,
       {{"a.map", "{\r\n{\r\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) " + std::string(40, 'T') +
                      " 0 0 0 1 -1\r\n}\r\n}\r\n"},
        {"a.old",
         "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) " + std::string(40, 'T') + " 0 0 4\n}\n}\n"}}},
  };
  for (const RunCase& c : cases) Check(c);
}

// Kept apart from the names above: Windows drops a trailing dot from every name.
TEST(EndToEnd, ANameEndingInADotLosesTheDot) {
  Check({"a name ending in a dot",
         {{"d.", kMap}},
         {"d."},
         Header("d.") + "    1 entities\n",
         0,
         {{"d.", kConverted}, {"d.old", kMap}}});
}

const std::string kMalformed = "{\n\"k\" \"v\"\n{\n( 0 0 0 ) ( 0 0 0 ) 0 0 0 ) W 0 0 0\n}\n}\n";
const std::string kTooBig =
    "{\n}\n{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 2147483648 ) W 0 0 0\n( 0 0 0 ) ( 0 0\n}\n}\n";

TEST(EndToEnd, MapsLeftUnconverted) {
  const RunCase cases[] = {
      {"a malformed face, then a map that converts",
       {{"a.map", kMalformed}, {"b.map", kMap}},
       {"a.map", "b.map"},
       Header("a.map") + "Error parsing a.map\n" + Header("b.map") + "    1 entities\n",
       1,
       {{"a.map", kMalformed}, {"a.tmp", "{\r\n{\r\n"}, {"b.map", kConverted}, {"b.old", kMap}}},
      {"a map that converts, then a malformed face; the stale temporary file goes",
       {{"a.map", kMap}, {"b.map", kMalformed}, {"b.tmp", "stale"}, {"b.old", "older"}},
       {"a.map", "b.map"},
       Header("a.map") + "    1 entities\n" + Header("b.map") + "Error parsing b.map\n",
       1,
       {{"a.map", kConverted},
        {"a.old", kMap},
        {"b.map", kMalformed},
        {"b.tmp", "{\r\n{\r\n"},
        {"b.old", "older"}}},
      {"a number outside 32 bits ends its face line at once",
       {{"a.map", kTooBig}},
       {"a.map"},
       Header("a.map") + "Error parsing a.map\n",
       1,
       {{"a.map", kTooBig}, {"a.tmp", "{\r\n}\r\n{\r\n{\r\n"}}},
      {"the end of the text inside a brush",
       {{"a.map", "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 3"}},
       {"a.map"},
       Header("a.map") + "Error parsing a.map\n",
       1,
       {{"a.map", "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 3"},
        {"a.tmp", "{\r\n{\r\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 90 -1 -1\r\n"}}},
      {"names of their own backup or temporary file are refused, the run goes on",
       {{"a.tmp", kMap},
        {"b.OLD", kMap},
        {"c.Tmp", kMap},
        {"d.old", kMap},
        {"x", kDir},
        {"x/.old", kMap},
        {"e.map", kMap}},
       {"a.tmp", "b.OLD", "c.Tmp", "d.old", "x/.old", "e.map"},
       Header("a.tmp") + "Refusing a.tmp: it has the name of its own backup or temporary file\n" +
           Header("b.OLD") +
           "Refusing b.OLD: it has the name of its own backup or temporary file\n" +
           Header("c.Tmp") +
           "Refusing c.Tmp: it has the name of its own backup or temporary file\n" +
           Header("d.old") +
           "Refusing d.old: it has the name of its own backup or temporary file\n" +
           Header("x/.old") +
           "Refusing x/.old: it has the name of its own backup or temporary file\n" +
           Header("e.map") + "    1 entities\n",
       1,
       {{"a.tmp", kMap},
        {"b.OLD", kMap},
        {"c.Tmp", kMap},
        {"d.old", kMap},
        {"x", kDir},
        {"x/.old", kMap},
        {"e.map", kConverted},
        {"e.old", kMap}}},
      {"a backup made in this run is never replaced",
       {{"a.map", kMap}, {"a.txt", "{\n}\n"}},
       {"a.map", "a.txt", "a.map"},
       Header("a.map") + "    1 entities\n" + Header("a.txt") +
           "Refusing a.txt: a.old holds the previous version of a.map\n" + Header("a.map") +
           "Refusing a.map: a.old holds the previous version of a.map\n",
       1,
       {{"a.map", kConverted}, {"a.old", kMap}, {"a.txt", "{\n}\n"}}},
      // Names that differ only in case are two maps where the system tells them apart: the
      // converted one's backup stays, whichever of them is named.
      {"a backup of a converted map whose name differs only in case, both named",
       {{"e1.MAP", kConverted}, {"e1.old", kMap}, {"e1.map", "{\n}\n"}},
       {"e1.MAP", "e1.map"},
       Header("e1.MAP") + "e1.MAP is already converted\n" + Header("e1.map") +
           "Refusing e1.map: e1.old holds the previous version of e1.MAP\n",
       1,
       {{"e1.MAP", kConverted}, {"e1.old", kMap}, {"e1.map", "{\n}\n"}}},
      {"a backup of a converted STEM.map, another map of the stem named",
       {{"e1.map", kConverted}, {"e1.old", kMap}, {"e1.MAP", "{\n}\n"}},
       {"e1.MAP"},
       Header("e1.MAP") + "Refusing e1.MAP: e1.old holds the previous version of e1.map\n",
       1,
       {{"e1.map", kConverted}, {"e1.old", kMap}, {"e1.MAP", "{\n}\n"}}},
      {"an old backup that cannot be deleted",
       {{"a.map", kMap}, {"a.old", kDir}, {"a.old/keep", "x"}, {"b.map", kMap}},
       {"a.map", "b.map"},
       Header("a.map") + "    1 entities\n" +
           "Couldn't replace a.map: the converted map stays in a.tmp\n" + Header("b.map") +
           "    1 entities\n",
       1,
       {{"a.map", kMap},
        {"a.old", kDir},
        {"a.old/keep", "x"},
        {"a.tmp", kConverted},
        {"b.map", kConverted},
        {"b.old", kMap}}},
  };
  for (const RunCase& c : cases) Check(c);
}

TEST(EndToEnd, FatalErrorsEndTheRun) {
  const std::string face = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 1";
  const std::string faceOut = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 90 -1 1\r\n";
  const struct {
    const char* what;
    std::string map;
    std::string message;
    std::string written;  // the temporary file: everything converted before the error
  } cases[] = {
      {"end of the text on a key's line", "{\n{\n}\n\"k\"", "Line 4 is incomplete",
       "{\r\n{\r\n}\r\n"},
      {"a line feed before a value", "{\n\"k\"\n\"v\"\n}\n", "Line 2 is incomplete", "{\r\n"},
      {"a comment inside a face line", "{\n{\n( 0 0 0 ) // x\n}\n}\n", "Line 3 is incomplete\n",
       "{\r\n{\r\n"},
      {"a face line broken across lines", "{\n{\n( 0 0 0 ) ( 1 0 0 )\n( 0 1 0 ) W 0 0 0\n}\n}\n",
       "Line 3 is incomplete", "{\r\n{\r\n"},
      {"end of the text inside quotes", "{\n\"k\" \"v\n}\n", "EOF inside quoted token", "{\r\n"},
      {"a token of 128 characters in an old map",
       "{\n{\n" + face + "\n}\n}\n{\n\n\"k\" \"" + std::string(128, 'x') + "\"\n}\n",
       "Token too large on line 8", "{\r\n{\r\n" + faceOut + "}\r\n}\r\n{\r\n"},
      {"an entity not opened by {", "{\n{\n" + face + "\n}\n}\nx\n", "ParseEntity: { not found",
       "{\r\n{\r\n" + faceOut + "}\r\n}\r\n"},
      {"the end of the text in a brush, last token }5",
       "{\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 }5", "ParseEntity: EOF without closing brace",
       "{\r\n{\r\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 0 1 1\r\n}\r\n"},
      {"the end of the text in a brush, last token (5",
       "{\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 (5 ", "Line 3 is incomplete",
       "{\r\n{\r\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 0 1 1\r\n"},
      {"the end of the text inside an entity", "{\n\"k\" \"v\"\n{\n" + face + "\n}\n",
       "ParseEntity: EOF without closing brace", "{\r\n{\r\n" + faceOut + "}\r\n"},
  };
  for (const auto& c : cases) {
    Check({c.what,
           {{"a.map", c.map}, {"b.map", kMap}},
           {"a.map", "b.map"},
           Header("a.map") + kError + c.message + "\n",
           1,
           {{"a.map", c.map}, {"a.tmp", c.written}, {"b.map", kMap}}});
  }

  const RunCase others[] = {
      {"no file named",
       {},
       {},
       kError + "USAGE: korvel [mapfile]\nRenames the map to .old, then remaps entity values\n",
       1,
       {}},
      {"a directory for a map",
       {{"d.map", kDir}, {"b.map", kMap}},
       {"d.map", "b.map"},
       Header("d.map") + kError + "d.map is not a regular file\n",
       1,
       {{"d.map", kDir}, {"b.map", kMap}}},
      {"a temporary file that cannot be created",
       {{"a.map", kMap}, {"a.tmp", kDir}, {"a.tmp/keep", "x"}, {"b.map", kMap}},
       {"a.map", "b.map"},
       Header("a.map") + kError + "Couldn't write to a.tmp\n",
       1,
       {{"a.map", kMap}, {"a.tmp", kDir}, {"a.tmp/keep", "x"}, {"b.map", kMap}}},
      {"a fatal error after a map converted",
       {{"a.map", kMap}, {"b.map", "x"}, {"c.map", kMap}},
       {"a.map", "b.map", "c.map"},
       Header("a.map") + "    1 entities\n" + Header("b.map") + kError +
           "ParseEntity: { not found\n",
       1,
       {{"a.map", kConverted}, {"a.old", kMap}, {"b.map", "x"}, {"b.tmp", ""}, {"c.map", kMap}}},
  };
  for (const RunCase& c : others) Check(c);
}

// Kept apart from the fatal errors above: the reason is the system's own text.
TEST(EndToEnd, AMapThatIsNotThere) {
  Check({"a map that is not there",
         {{"b.map", kMap}},
         {"none.map", "b.map"},
         Header("none.map") + kError + "Error opening none.map: No such file or directory\n",
         1,
         {{"b.map", kMap}}});
}

// The golden pair shows a whole map: every flags value, fractions, comments, odd spacing, CRLF
// and LF lines, quoted textures, reversed pairs after the brushes, several entities.
TEST(EndToEnd, GoldenRoom) {
  const std::string map = ReadFile(Fixture("room.map"));
  Check({"golden room",
         {{"room.map", map}},
         {"room.map"},
         Header("room.map") + "    3 entities\n",
         0,
         {{"room.map", ReadFile(Fixture("room.converted"))}, {"room.old", map}}});
}

// A map without brushes reads as either form, so it converts again.
TEST(EndToEnd, ConvertingTwiceBacksUpTheOnceConvertedFile) {
  ScratchDir dir;
  const std::string map = "{\n\"a\" \"1\"\n\"b\" \"2\"\n}\n";
  const std::string once = "{\r\n\"b\" \"2\"\r\n\"a\" \"1\"\r\n}\r\n";
  WriteFile(dir / "a.map", map);
  ASSERT_EQ(RunKorvel(dir.path(), {"a.map"}).status, 0);
  ASSERT_EQ(ReadFile(dir / "a.map"), once);
  RunResult second = RunKorvel(dir.path(), {"a.map"});
  EXPECT_EQ(second.out, kBanner + Header("a.map") + "    1 entities\n");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(Snapshot(dir.path()),
            (Files{{"a.map", "{\r\n\"a\" \"1\"\r\n\"b\" \"2\"\r\n}\r\n"}, {"a.old", once}}));

  // With brushes, the second run finds the new form and leaves the map and its backup be.
  WriteFile(dir / "b.map", kMap);
  ASSERT_EQ(RunKorvel(dir.path(), {"b.map"}).status, 0);
  RunResult again = RunKorvel(dir.path(), {"b.map"});
  EXPECT_EQ(again.out, kBanner + Header("b.map") + "b.map is already converted\n");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(ReadFile(dir / "b.map"), kConverted);
  EXPECT_EQ(ReadFile(dir / "b.old"), kMap);
  EXPECT_FALSE(Exists(dir / "b.tmp"));
}

// A texture name is quoted exactly where it would not read back bare, so the converted map reads
// as the new form on the next run.
TEST(EndToEnd, QuotedTextureNames) {
  const std::string points = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) ";
  const std::string map = "{\n{\n" + points + "\"my tex\" 1 2 0\n" + points + "\"WALL\" 1 2 0\n" +
                          points + "\"\" 1 2 0\n}\n}\n";
  const std::string converted = "{\r\n{\r\n" + points + "\"my tex\" 1 2 0 1 1\r\n" + points +
                                "WALL 1 2 0 1 1\r\n" + points + "\"\" 1 2 0 1 1\r\n}\r\n}\r\n";
  Check({"quoted names with and without spaces",
         {{"a.map", map}},
         {"a.map"},
         Header("a.map") + "    1 entities\n",
         0,
         {{"a.map", converted}, {"a.old", map}}});
  Check({"the converted map read again",
         {{"a.map", converted}, {"a.old", map}},
         {"a.map"},
         Header("a.map") + "a.map is already converted\n",
         0,
         {{"a.map", converted}, {"a.old", map}}});
}

// A run over maps of which some are already in the new form: those are named and left as they
// are, nothing is created beside them, and they count as converted.
TEST(EndToEnd, MapsAlreadyConverted) {
  const std::string points = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) ";
  const std::string wad(300, 'w');
  const std::string longWad =
      "{\r\n\"wad\" \"" + wad + "\"\r\n{\r\n" + points + "\"my tex\" -0 0.5 90 -1 1\r\n}\r\n}\r\n";
  const std::string oldLongWad = "{\n\"wad\" \"" + wad + "\"\n{\n" + points + "WALL 4 8 1\n}\n}\n";
  const std::string mixed =
      "{\n{\n" + points + "WALL 4 8 1\n" + points + "WALL 4 8 90 -1 1\n}\n}\n";
  const std::string noFaces = "{\n\"wad\" \"" + wad + "\"\n}\n";
  // Texture axes in brackets, as editors write them: a wad value past the old token limit,
  // fractions, -0, exponents, comments, CR LF.
  const std::string bracketed = "// written by an editor\r\n{\r\n\"wad\" \"" + wad +
                                "\"\r\n{\r\n( -64 -0 16.5 ) ( 1e2 0 0 ) ( 0 1 0 ) " +
                                std::string(200, 'T') +
                                " [ 1 0 0 -0.25 ] [ 0 -1 0 1.5e+01 ] -0 0.5 -1\r\n}\r\n}\r\n";
  const std::string bracketedFace = points + "WALL [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n";
  const std::string bothNew = "{\n{\n" + bracketedFace + points + "WALL 4 8 90 -1 1\n}\n}\n";
  const std::string bracketedAndOld = "{\n{\n" + bracketedFace + points + "WALL 4 8 1\n}\n}\n";
  const RunCase cases[] = {
      {"bracketed axes with long tokens: left alone, a stale temporary file goes",
       {{"a.map", bracketed}, {"a.tmp", "stale"}, {"b.map", kMap}},
       {"a.map", "b.map"},
       Header("a.map") + "a.map is in the bracketed-axes form; nothing to convert\n" +
           Header("b.map") + "    1 entities\n",
       0,
       {{"a.map", bracketed}, {"b.map", kConverted}, {"b.old", kMap}}},
      {"bracketed axes beside five-number faces",
       {{"a.map", bothNew}},
       {"a.map"},
       Header("a.map") + "a.map is already converted\n",
       0,
       {{"a.map", bothNew}}},
      {"bracketed axes beside an old face line",
       {{"a.map", bracketedAndOld}},
       {"a.map"},
       Header("a.map") + "Error parsing a.map\n",
       1,
       // The old reading takes "[" for a number, as it takes any token there.
       {{"a.map", bracketedAndOld}, {"a.tmp", "{\r\n{\r\n" + points + "WALL 0 1 0 1 1\r\n"}}},
      {"a second run over a converted folder",
       {{"a.map", kConverted}, {"a.old", kMap}, {"b.map", longWad}},
       {"a.map", "b.map"},
       Header("a.map") + "a.map is already converted\n" + Header("b.map") +
           "b.map is already converted\n",
       0,
       {{"a.map", kConverted}, {"a.old", kMap}, {"b.map", longWad}}},
      {"a half-converted folder: a killed run left a temporary file beside the next map",
       {{"a.map", kConverted}, {"a.old", kMap}, {"b.map", kMap}, {"b.tmp", "{\r\n"}},
       {"a.map", "b.map"},
       Header("a.map") + "a.map is already converted\n" + Header("b.map") + "    1 entities\n",
       0,
       {{"a.map", kConverted}, {"a.old", kMap}, {"b.map", kConverted}, {"b.old", kMap}}},
      {"a stale temporary file beside a converted map goes, as before any attempt",
       {{"a.map", kConverted}, {"a.tmp", "stale"}},
       {"a.map"},
       Header("a.map") + "a.map is already converted\n",
       0,
       {{"a.map", kConverted}}},
      {"a map without faces holding a token past the old limit reads as the new form",
       {{"a.map", noFaces}, {"b.map", kMap}},
       {"a.map", "b.map"},
       Header("a.map") + "a.map is already converted\n" + Header("b.map") + "    1 entities\n",
       0,
       {{"a.map", noFaces}, {"b.map", kConverted}, {"b.old", kMap}}},
      // A "(" among the pairs is a key to the old form, as to the new: the map has no face line,
      // and is converted unless its conversion gives it back as it is.
      {"a ( among the pairs of a map without faces",
       {{"a.map", "{\n( \"The door is locked\"\n}\n"},
        {"b.map", "{\r\n\"(\" \"The door is locked\"\r\n}\r\n"}},
       {"a.map", "b.map"},
       Header("a.map") + "    1 entities\n" + Header("b.map") + "b.map is already converted\n",
       0,
       {{"a.map", "{\r\n\"(\" \"The door is locked\"\r\n}\r\n"},
        {"a.old", "{\n( \"The door is locked\"\n}\n"},
        {"b.map", "{\r\n\"(\" \"The door is locked\"\r\n}\r\n"}}},
      {"old and new face lines mixed",
       {{"a.map", mixed}, {"b.map", kMap}},
       {"a.map", "b.map"},
       Header("a.map") + "Error parsing a.map\n" + Header("b.map") + "    1 entities\n",
       1,
       {{"a.map", mixed},
        {"a.tmp", "{\r\n{\r\n" + points + "WALL 4 8 90 -1 1\r\n" + points + "WALL 4 8 0 -1 1\r\n"},
        {"b.map", kConverted},
        {"b.old", kMap}}},
      {"an old map with a long wad value stays fatal",
       {{"a.map", oldLongWad}, {"b.map", kMap}},
       {"a.map", "b.map"},
       Header("a.map") + kError + "Token too large on line 2\n",
       1,
       {{"a.map", oldLongWad}, {"a.tmp", "{\r\n"}, {"b.map", kMap}}},
  };
  for (const RunCase& c : cases) Check(c);
}

// A tree of maps of every form in nested folders, as a project keeps them, with what is not a
// map to the walk: another extension, symbolic links to a map and to a folder.
const std::string kBracketed = "{\r\n\"wad\" \"" + std::string(300, 'w') +
                               "\"\r\n{\r\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) W [ 1 0 0 -0 ] [ 0 -1 0 "
                               "2.5e1 ] 0 0.5 -1\r\n}\r\n}\r\n";
const std::string kBothNew =
    "{\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) W [ 1 0 0 0 ] [ 0 1 0 0 ] 0 1 1\n"
    "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) W 0 0 0 1 1\n}\n}\n";
const std::string kBroken = "{\n{\n( 0 0 0 ) ( 1 0 0 ) 0 1 0 ) W 0 0 0\n}\n}\n";
const Files kTree = {{"maps", kDir},
                     {"maps/e1.map", kMap},
                     {"maps/dm", kDir},
                     {"maps/dm/DM1.MAP", kMap},
                     {"maps/dm/axes.map", kBracketed},
                     {"maps/dm-x.map", kConverted},
                     {"maps/models", kDir},
                     {"maps/models/both.Map", kBothNew},
                     {"maps/models/notes.txt", "not a map"},
                     {"maps/models/e1.map", "-> ../e1.map"},
                     {"maps/link", "-> dm"},
                     {"maps/ep.map", kDir},
                     {"maps/ep.map/e2.map", kMap}};

// What the tree's maps print in a run, in the order the walk takes them.
const std::string kTreeRun =
    Header("maps/dm-x.map") + "maps/dm-x.map is already converted\n" + Header("maps/dm/DM1.MAP") +
    "    1 entities\n" + Header("maps/dm/axes.map") +
    "maps/dm/axes.map is in the bracketed-axes form; nothing to convert\n" + Header("maps/e1.map") +
    "    1 entities\n" + Header("maps/ep.map/e2.map") + "    1 entities\n" +
    Header("maps/models/both.Map") + "maps/models/both.Map is already converted\n";

void Lay(const ScratchDir& dir, const Files& files) {
  for (const auto& [name, bytes] : files) {
    if (bytes == kDir) {
      ASSERT_EQ(::mkdir((dir / name).c_str(), 0755), 0) << name;
    } else if (bytes.rfind("-> ", 0) == 0) {
      ASSERT_EQ(::symlink(bytes.substr(3).c_str(), (dir / name).c_str()), 0) << name;
    } else {
      WriteFile(dir / name, bytes);
    }
  }
}

Files With(Files files, const Files& changes) {
  for (const auto& [name, bytes] : changes) files[name] = bytes;
  return files;
}

// -r walks the tree in byte order of the paths; --check answers with its status; -q prints only
// what did not go well. Every case runs with -j1 and -j8.
TEST(EndToEnd, RecursiveCheckAndQuiet) {
  const Files converted = With(kTree, {{"maps/e1.map", kConverted},
                                       {"maps/e1.old", kMap},
                                       {"maps/dm/DM1.MAP", kConverted},
                                       {"maps/dm/DM1.old", kMap},
                                       {"maps/ep.map/e2.map", kConverted},
                                       {"maps/ep.map/e2.old", kMap}});
  const Files done = {{"maps", kDir},
                      {"maps/a.map", kConverted},
                      {"maps/sub", kDir},
                      {"maps/sub/b.map", kBracketed},
                      {"maps/sub/c.txt", kMap}};
  const Files failing = With(done, {{"maps/sub/bad.map", kBroken}});
  const Files fatal = With(done, {{"maps/sub/big.map", "{\n\"k\" \"" + std::string(200, 'v') +
                                                           "\"\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 "
                                                           ") W 0 0 1\n}\n}\n"}});
  const Files oneOld = With(done, {{"maps/sub/old.map", kMap}});
  const std::string doneRun = Header("maps/a.map") + "maps/a.map is already converted\n" +
                              Header("maps/sub/b.map") +
                              "maps/sub/b.map is in the bracketed-axes form; nothing to convert\n";
  const std::string badBlock = Header("maps/sub/bad.map") + "Error parsing maps/sub/bad.map\n";
  const std::string fatalBlock =
      Header("maps/sub/big.map") + kError + "Token too large on line 2\n";
  const struct {
    const char* what;
    Files before;
    std::vector<std::string> args;
    std::string out;  // all of it
    int status;
    Files after;
  } cases[] = {
      {"-r converts the maps under a folder in name order, links not followed",
       kTree,
       {"-r", "maps"},
       kBanner + kTreeRun,
       0,
       converted},
      {"a folder and a map named beside it, the folder with a trailing /",
       kTree,
       {"maps/models/both.Map", "--recursive", "maps/dm/"},
       kBanner + Header("maps/models/both.Map") + "maps/models/both.Map is already converted\n" +
           Header("maps/dm/DM1.MAP") + "    1 entities\n" + Header("maps/dm/axes.map") +
           "maps/dm/axes.map is in the bracketed-axes form; nothing to convert\n",
       0,
       With(kTree, {{"maps/dm/DM1.MAP", kConverted}, {"maps/dm/DM1.old", kMap}})},
      {"a folder named through a symbolic link is walked at the link's name",
       kTree,
       {"-r", "maps/link"},
       kBanner + Header("maps/link/DM1.MAP") + "    1 entities\n" + Header("maps/link/axes.map") +
           "maps/link/axes.map is in the bracketed-axes form; nothing to convert\n",
       0,
       With(kTree, {{"maps/dm/DM1.MAP", kConverted}, {"maps/dm/DM1.old", kMap}})},
      {"a folder without maps: nothing to do",
       {{"empty", kDir}},
       {"-r", "empty"},
       kBanner,
       0,
       {{"empty", kDir}}},
      {"without -r a folder is a fatal error",
       kTree,
       {"maps"},
       kBanner + Header("maps") + kError + "maps is not a regular file\n",
       1,
       kTree},
      {"--check: maps left to convert",
       kTree,
       {"--check", "-r", "maps"},
       kBanner + kTreeRun,
       1,
       kTree},
      {"--check: nothing left", done, {"--check", "-r", "maps"}, kBanner + doneRun, 0, done},
      {"--check: a map would fail",
       failing,
       {"--check", "-r", "maps"},
       kBanner + doneRun + badBlock,
       2,
       failing},
      {"--check: a fatal error",
       fatal,
       {"--check", "-r", "maps"},
       kBanner + doneRun + fatalBlock,
       2,
       fatal},
      {"--check -q lists what is left to do",
       kTree,
       {"--check", "-q", "-r", "maps"},
       Header("maps/dm/DM1.MAP") + "    1 entities\n" + Header("maps/e1.map") + "    1 entities\n" +
           Header("maps/ep.map/e2.map") + "    1 entities\n",
       1,
       kTree},
      {"--check -q with nothing left prints nothing",
       done,
       {"--check", "-q", "-r", "maps"},
       "",
       0,
       done},
      {"--check -q: a map that would fail",
       failing,
       {"-q", "--check", "-r", "maps"},
       badBlock,
       2,
       failing},
      {"-q: a clean run prints nothing", kTree, {"-q", "-r", "maps"}, "", 0, converted},
      {"-q: only the map that did not convert",
       With(failing, {{"maps/sub/old.map", kMap}}),
       {"-q", "-r", "maps"},
       badBlock,
       1,
       With(failing, {{"maps/sub/old.map", kConverted},
                      {"maps/sub/old.old", kMap},
                      {"maps/sub/bad.tmp", "{\r\n{\r\n"}})},
      {"-q: a fatal error",
       With(fatal, {{"maps/sub/old.map", kMap}}),
       {"-q", "-r", "maps"},
       fatalBlock,
       1,
       With(fatal, {{"maps/sub/old.map", kMap}, {"maps/sub/big.tmp", "{\r\n"}})},
      {"-q: a refusal",
       With(oneOld, {{"maps/sub/old.txt", kMap}}),
       {"-q", "maps/sub/old.map", "maps/sub/old.txt"},
       Header("maps/sub/old.txt") +
           "Refusing maps/sub/old.txt: maps/sub/old.old holds the previous version of "
           "maps/sub/old.map\n",
       1,
       With(oneOld, {{"maps/sub/old.map", kConverted},
                     {"maps/sub/old.old", kMap},
                     {"maps/sub/old.txt", kMap}})},
      {"-q -n: a dry run that would convert prints nothing",
       oneOld,
       {"-qn", "-r", "maps"},
       "",
       0,
       oneOld},
  };
  for (const auto& c : cases) {
    for (const char* jobs : {"-j1", "-j8"}) {
      ScratchDir dir;
      ASSERT_NO_FATAL_FAILURE(Lay(dir, c.before));
      std::vector<std::string> args = {jobs};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult run = RunKorvel(dir.path(), args);
      EXPECT_EQ(run.out, c.out) << c.what << ", " << jobs;
      EXPECT_EQ(run.err, "") << c.what << ", " << jobs;
      EXPECT_EQ(run.status, c.status) << c.what << ", " << jobs;
      EXPECT_TRUE(SameFiles(Snapshot(dir.path()), c.after)) << c.what << ", " << jobs;
    }
  }
}

// -l prints the names of the maps a real run would convert or leave unconverted, one a line, as
// given or found, and nothing else on standard output; what ends the run goes to standard error.
// Its status is --check's. No file changes. Every case runs with -j1 and -j8.
TEST(EndToEnd, ListPrintsTheNamesOfTheMapsLeft) {
  const Files done = {{"maps", kDir},
                      {"maps/a.map", kConverted},
                      {"maps/sub", kDir},
                      {"maps/sub/b.map", kBracketed}};
  const Files failing = With(kTree, {{"maps/dm/bad.map", kBroken}});
  const Files oneOld = With(done, {{"maps/sub/old.map", kMap}, {"maps/sub/old.txt", kMap}});
  const Files fatal =
      With(done, {{"maps/a0.map", kMap},
                  {"maps/sub/big.map", "{\n\"k\" \"" + std::string(200, 'v') +
                                           "\"\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) W 0 0 1\n}\n}\n"},
                  {"maps/sub/c.map", kMap}});
  const std::string treeLeft = "maps/dm/DM1.MAP\nmaps/e1.map\nmaps/ep.map/e2.map\n";
  const struct {
    const char* what;
    Files before;
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {"maps to convert, among converted and bracketed ones",
       kTree,
       {"-l", "-r", "maps"},
       treeLeft,
       "",
       1},
      {"the long option, bundled with -r and -k",
       kTree,
       {"--list", "-kr", "maps"},
       treeLeft,
       "",
       1},
      {"nothing left: nothing printed", done, {"-l", "-r", "maps"}, "", "", 0},
      {"a map that would fail is listed with the others",
       failing,
       {"-lr", "maps"},
       "maps/dm/DM1.MAP\nmaps/dm/bad.map\nmaps/e1.map\nmaps/ep.map/e2.map\n",
       "",
       2},
      {"a map that would fail, with -k",
       failing,
       {"-l", "-k", "-r", "maps/dm"},
       "maps/dm/DM1.MAP\nmaps/dm/bad.map\n",
       "",
       2},
      {"a refused map is listed",
       oneOld,
       {"-l", "maps/sub/old.map", "maps/sub/old.txt"},
       "maps/sub/old.map\nmaps/sub/old.txt\n",
       "",
       2},
      {"names as given, and as the walk finds them under a folder given with a /",
       kTree,
       {"-l", "./maps//e1.map", "maps/dm-x.map", "-r", "maps/dm/"},
       "./maps//e1.map\nmaps/dm/DM1.MAP\n",
       "",
       1},
      {"a fatal error: the maps before it, its message on standard error",
       fatal,
       {"-l", "-r", "maps"},
       "maps/a0.map\n",
       "Token too large on line 2\n",
       2},
      {"a map that is not there is fatal",
       done,
       {"-l", "maps/a.map", "maps/no.map"},
       "",
       "Error opening maps/no.map: " + std::string(std::strerror(ENOENT)) + "\n",
       2},
      {"no map named",
       done,
       {"-l"},
       "",
       "USAGE: korvel [mapfile]\nRenames the map to .old, then remaps entity values\n",
       2},
      {"an unknown option",
       done,
       {"-l", "-x", "maps/a.map"},
       "",
       "Unknown option -x\nUsage: korvel [OPTION]... MAP...\n",
       2},
      {"-q and -n change nothing", kTree, {"-q", "-n", "-l", "-r", "maps"}, treeLeft, "", 1},
  };
  for (const auto& c : cases) {
    for (const char* jobs : {"-j1", "-j8"}) {
      ScratchDir dir;
      ASSERT_NO_FATAL_FAILURE(Lay(dir, c.before));
      std::vector<std::string> args = {jobs};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult run = RunKorvel(dir.path(), args);
      EXPECT_EQ(run.out, c.out) << c.what << ", " << jobs;
      EXPECT_EQ(run.err, c.err) << c.what << ", " << jobs;
      EXPECT_EQ(run.status, c.status) << c.what << ", " << jobs;
      EXPECT_TRUE(SameFiles(Snapshot(dir.path()), c.before)) << c.what << ", " << jobs;
    }
  }
  // Names that cannot be written are trouble, not maps left: a check's 1 would say otherwise.
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full here to fail the writes";
  for (const char* option : {"-l", "--check"}) {
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(Lay(dir, kTree));
    RunResult run =
        RunKorvel(dir.path(), {option, "-r", "maps"}, {"sh", "-c", "exec \"$@\" >/dev/full", "sh"});
    EXPECT_EQ(run.status, 2) << option;
  }
}

// A folder that cannot be read is told with the system's reason; the others are converted. Root
// reads any folder, so as root the run drops to an unprivileged user where it can.
TEST(EndToEnd, RecursiveOverAnUnreadableFolder) {
  // The folders open to all, but one, so that an unprivileged run meets only that one.
  const auto lay = [](const ScratchDir& dir) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_NO_FATAL_FAILURE(Lay(dir, {{"maps", kDir},
                                      {"maps/a.map", kMap},
                                      {"maps/locked", kDir},
                                      {"maps/locked/b.map", kMap},
                                      {"maps/z", kDir},
                                      {"maps/z/c.map", kMap}}));
    for (const char* name : {"maps", "maps/z", "maps/a.map", "maps/z/c.map"}) {
      ASSERT_EQ(::chmod((dir / name).c_str(), 0777), 0) << name;
    }
    ASSERT_EQ(::chmod((dir / "maps/locked").c_str(), 0), 0);
  };
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    ScratchDir probeDir;
    ASSERT_EQ(::chmod(probeDir.path().c_str(), 0777), 0);
    prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (!HaveProgram("setpriv") || RunKorvel(probeDir.path(), {"--version"}, prefix).status != 0) {
      GTEST_SKIP() << "running as root, who reads any folder, and korvel cannot be run as an "
                      "unprivileged user here (no setpriv, or the build is out of its reach)";
    }
  }
  const std::string told =
      "Couldn't read folder maps/locked: " + std::string(std::strerror(EACCES)) + "\n";
  const std::string maps =
      Header("maps/a.map") + "    1 entities\n" + Header("maps/z/c.map") + "    1 entities\n";
  {
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(lay(dir));
    RunResult check = RunKorvel(dir.path(), {"--check", "-q", "-r", "maps"}, prefix);
    EXPECT_EQ(check.out, told + maps);
    EXPECT_EQ(check.status, 2);
  }
  {
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(lay(dir));
    RunResult list = RunKorvel(dir.path(), {"-l", "-r", "maps"}, prefix);
    EXPECT_EQ(list.out, "maps/a.map\nmaps/z/c.map\n");
    EXPECT_EQ(list.err, told);
    EXPECT_EQ(list.status, 2);
  }
  for (const char* jobs : {"-j1", "-j8"}) {
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(lay(dir));
    RunResult run = RunKorvel(dir.path(), {jobs, "-r", "maps"}, prefix);
    EXPECT_EQ(run.out, kBanner + told + maps) << jobs;
    EXPECT_EQ(run.err, "") << jobs;
    EXPECT_EQ(run.status, 1) << jobs;
    ASSERT_EQ(::chmod((dir / "maps/locked").c_str(), 0755), 0);
    EXPECT_EQ(ReadFile(dir / "maps/z/c.map"), kConverted) << jobs;
    EXPECT_EQ(ReadFile(dir / "maps/z/c.old"), kMap) << jobs;
    EXPECT_EQ(ReadFile(dir / "maps/locked/b.map"), kMap) << jobs;
  }
}

// `command` run by the shell in `directory`: what it printed, line by line.
std::vector<std::string> ShellLines(const std::string& directory, const std::string& command) {
  FILE* pipe = ::popen(("cd '" + directory + "' && " + command).c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  std::vector<std::string> lines;
  if (pipe == nullptr) return lines;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
    } else {
      lines.push_back(line);
      line.clear();
    }
  }
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return lines;
}

// maps/top.map, and under it 200 nested folders of 20-character names, deeper than any path the
// system takes, with a map at depths 1, 21 and 41, whose names still fit the name buffers. Made
// each folder from the one that holds it.
void LayDeepTree(const ScratchDir& dir) {
  ASSERT_EQ(::mkdir((dir / "maps").c_str(), 0755), 0);
  int folder = ::open((dir / "maps").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const auto writeMap = [&](const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, kMap.data(), kMap.size()), static_cast<ssize_t>(kMap.size()));
    ::close(fd);
  };
  writeMap("top.map");
  for (int depth = 1; depth <= 200; ++depth) {
    char name[21];
    std::snprintf(name, sizeof name, "folder%014d", depth);
    ASSERT_EQ(::mkdirat(folder, name, 0755), 0) << depth;
    const int inside = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = inside;
    ASSERT_GE(folder, 0) << depth;
    if (depth % 20 == 1 && depth < 60) writeMap("m" + std::to_string(depth) + ".map");
  }
  ::close(folder);
}

// -r reaches every folder however deep, and names each map it finds by its whole path, as find
// lists them; a later --check finds nothing left to do.
TEST(EndToEnd, RecursiveBelowTheLongestPath) {
  for (const char* jobs : {"-j1", "-j8"}) {
    RunResult runs[2];
    for (int i = 0; i < 2; ++i) {
      ScratchDir dir;
      ASSERT_NO_FATAL_FAILURE(LayDeepTree(dir));
      std::vector<std::string> args = {jobs};
      if (i == 0) {
        std::vector<std::string> found =
            ShellLines(dir.path(), "find maps -type f -iname '*.map' | LC_ALL=C sort");
        ASSERT_EQ(found.size(), 4u);
        args.insert(args.end(), found.begin(), found.end());
      } else {
        args.insert(args.end(), {"-r", "maps"});
      }
      runs[i] = RunKorvel(dir.path(), args);
      EXPECT_EQ(runs[i].status, 0) << jobs << (i == 0 ? ", named" : ", -r") << "\n" << runs[i].out;
      EXPECT_EQ(ReadFile(dir / "maps/folder00000000000001/m1.map"), kConverted);
      if (i == 1) {
        RunResult check = RunKorvel(dir.path(), {"--check", "-q", "-r", "maps"});
        EXPECT_EQ(check.out, "") << jobs;
        EXPECT_EQ(check.status, 0) << jobs;
      }
      // The scratch folder's own removal goes by whole paths.
      ShellLines(dir.path(), "rm -rf maps");
    }
    EXPECT_EQ(runs[1].out, runs[0].out) << jobs;
  }
}

const std::string kHelpStart = "Usage: korvel [OPTION]... MAP...\n";
const std::string kVersion = "korvel " KORVEL_VERSION "\nKORVEL (V29)\n";
const std::string kUnknown = "\nUsage: korvel [OPTION]... MAP...\n";

TEST(EndToEnd, Options) {
  const Files maps = {{"a.map", kMap}, {"-x.map", kMap}, {"-", kMap}, {"--help", kMap}};
  RunResult help = RunKorvel(ScratchDir().path(), {"--help"});
  ASSERT_EQ(help.out.substr(0, kHelpStart.size()), kHelpStart);
  ASSERT_EQ(help.status, 0);
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string out;  // all of it: help and the version come without the banner
    int status;
    Files after;
  } cases[] = {
      {"-h", {"-h"}, help.out, 0, maps},
      {"a prefix of --help", {"--he"}, help.out, 0, maps},
      {"--help after a map name", {"a.map", "--help"}, help.out, 0, maps},
      {"help before an unknown option", {"--help", "--bogus"}, help.out, 0, maps},
      {"help bundled after -n", {"-nh"}, help.out, 0, maps},
      {"--version", {"--version"}, kVersion, 0, maps},
      {"-V", {"-V"}, kVersion, 0, maps},
      {"a prefix of --version after a map name", {"a.map", "--vers"}, kVersion, 0, maps},
      {"an unknown long option",
       {"--bogus"},
       kBanner + kError + "Unknown option --bogus" + kUnknown,
       1,
       maps},
      {"an unknown option after a map name: no map is converted",
       {"a.map", "-z"},
       kBanner + kError + "Unknown option -z" + kUnknown,
       1,
       maps},
      {"an unknown option before --help",
       {"--bogus", "--help"},
       kBanner + kError + "Unknown option --bogus" + kUnknown,
       1,
       maps},
      {"an unknown letter bundled with -n",
       {"-nz"},
       kBanner + kError + "Unknown option -nz" + kUnknown,
       1,
       maps},
      {"--check has no short form, not even bundled",
       {"-n\1", "a.map"},
       kBanner + kError + "Unknown option -n\1" + kUnknown,
       1,
       maps},
      {"options alone name no map, quiet: the usage without the banner",
       {"-q", "--"},
       kError + "USAGE: korvel [mapfile]\nRenames the map to .old, then remaps entity values\n",
       1,
       maps},
      {"a prefix of --check, bundled -qr, a prefix of --recursive",
       {"--ch", "-qr", "--rec", "a.map"},
       Header("a.map") + "    1 entities\n",
       1,
       maps},
      {"a long option given a value",
       {"--dry-run=yes"},
       kBanner + kError + "Unknown option --dry-run=yes" + kUnknown,
       1,
       maps},
      {"a map name beginning with - before --",
       {"-x.map"},
       kBanner + kError + "Unknown option -x.map" + kUnknown,
       1,
       maps},
      {"options alone name no map",
       {"-n", "--"},
       kBanner + kError +
           "USAGE: korvel [mapfile]\nRenames the map to .old, then remaps entity values\n",
       1,
       maps},
      {"after --, names beginning with - are maps",
       {"--", "-x.map", "--help"},
       kBanner + Header("-x.map") + "    1 entities\n" + Header("--help") + "    1 entities\n",
       0,
       {{"a.map", kMap},
        {"-x.map", kConverted},
        {"-x.old", kMap},
        {"-", kMap},
        {"--help", kConverted},
        {"--help.old", kMap}}},
      {"the number of jobs in every form",
       {"-j2", "a.map", "--jobs", "3", "--", "-x.map"},
       kBanner + Header("a.map") + "    1 entities\n" + Header("-x.map") + "    1 entities\n",
       0,
       {{"a.map", kConverted},
        {"a.old", kMap},
        {"-x.map", kConverted},
        {"-x.old", kMap},
        {"-", kMap},
        {"--help", kMap}}},
      {"-j bundled after -n, its number in the next argument",
       {"-nj", "4", "a.map"},
       kBanner + Header("a.map") + "    1 entities\n",
       0,
       maps},
      {"leading zeros in the number of jobs, as many as given",
       {"-nj", "0000001", "--jobs=00000000002", "a.map"},
       kBanner + Header("a.map") + "    1 entities\n",
       0,
       maps},
      {"zeros only, or seven digits after them",
       {"a.map", "-j", "0000", "--jobs=001000000"},
       kBanner + kError + "Not a number of jobs: 0000" + kUnknown,
       1,
       maps},
      {"no number of jobs",
       {"a.map", "-j0"},
       kBanner + kError + "Not a number of jobs: 0" + kUnknown,
       1,
       maps},
      {"a number of jobs that is no number",
       {"--jobs=many", "a.map"},
       kBanner + kError + "Not a number of jobs: many" + kUnknown,
       1,
       maps},
      {"-j last",
       {"a.map", "-j"},
       kBanner + kError + "Option -j needs a number" + kUnknown,
       1,
       maps},
      {"a lone - is a map name, before or after --",
       {"-", "--", "a.map"},
       kBanner + Header("-") + "    1 entities\n" + Header("a.map") + "    1 entities\n",
       0,
       {{"a.map", kConverted},
        {"a.old", kMap},
        {"-x.map", kMap},
        {"-", kConverted},
        {"-.old", kMap},
        {"--help", kMap}}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    MakeFiles(dir, maps);
    RunResult run = RunKorvel(dir.path(), c.args);
    EXPECT_EQ(run.out, c.out) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_TRUE(SameFiles(Snapshot(dir.path()), c.after)) << c.what;
  }
}

// Maps whose text a conversion would lose: lines ended by carriage returns alone, a NUL byte with
// text after it, and a map whose conversion is itself. Each is run twice, in both layouts and
// with both kinds of run: the second run, which once replaced a backup with an emptied map, keeps
// every original.
TEST(EndToEnd, NoMapLosesItsTextOverTwoRuns) {
  const std::string face = "( 0 0 0 ) ( 64 0 0 ) ( 0 64 0 ) BRICK_3 16 -8 ";
  const std::string lone = "// header\r{\r\"classname\" \"worldspawn\"\r{\r" + face +
                           "3\r}\r}\r// between\r{\r\"classname\" \"light\"\r}\r";
  const std::string nul =
      std::string("\0{\n\"classname\" \"worldspawn\"\n{\n", 30) + face + "3\n}\n}\n";
  const std::string late = "{\n\"k\" \"v\"\n}\n" + std::string("\0\0\0{ more\n", 10);
  const std::string empty = "";
  const auto refusal = [](const std::string& name, int offset) {
    return "Refusing " + name + ": it holds a NUL byte at offset " + std::to_string(offset) +
           ", and the text after it would be lost\n";
  };
  const Files before = {{"m.map", lone},
                        {"n.map", nul},
                        {"l.map", late},
                        {"e.map", empty},
                        {"e.old", "the only original"}};
  for (const bool keep : {false, true}) {
    const std::string converted =
        keep ? "// header\r{\r\"classname\" \"worldspawn\"\r{\r" + face +
                   "90 -1 -1\r}\r}\r// between\r{\r\"classname\" \"light\"\r}\r"
             : "{\r\n{\r\n" + face +
                   "90 -1 -1\r\n}\r\n\"classname\" \"worldspawn\"\r\n}\r\n{\r\n"
                   "\"classname\" \"light\"\r\n}\r\n";
    for (const char* jobs : {"-j1", "-j8"}) {
      SCOPED_TRACE(std::string(jobs) + (keep ? " -k" : ""));
      ScratchDir dir;
      MakeFiles(dir, before);
      std::vector<std::string> args = {jobs, "e.map", "l.map", "m.map", "n.map"};
      if (keep) args.push_back("-k");
      // The dry run and --check tell the refusals as the real run does, and change nothing.
      std::vector<std::string> dry = args, check = args;
      dry.push_back("-n");
      check.push_back("--check");
      const std::string firstRun = Header("e.map") + "e.map is already converted\n" +
                                   Header("l.map") + refusal("l.map", 12) + Header("m.map") +
                                   "    2 entities\n" + Header("n.map") + refusal("n.map", 0);
      RunResult run = RunKorvel(dir.path(), dry);
      EXPECT_EQ(run.out, kBanner + firstRun);
      EXPECT_EQ(run.status, 1);
      run = RunKorvel(dir.path(), check);
      EXPECT_EQ(run.status, 2);
      EXPECT_NE(run.out.find(refusal("n.map", 0)), std::string::npos) << run.out;
      EXPECT_TRUE(SameFiles(Snapshot(dir.path()), before));

      run = RunKorvel(dir.path(), args);
      EXPECT_EQ(run.out, kBanner + firstRun);
      EXPECT_EQ(run.status, 1);
      const Files after = {{"m.map", converted}, {"m.old", lone},  {"n.map", nul},
                           {"l.map", late},      {"e.map", empty}, {"e.old", "the only original"}};
      EXPECT_TRUE(SameFiles(Snapshot(dir.path()), after));
      run = RunKorvel(dir.path(), args);
      EXPECT_EQ(run.out, kBanner + Header("e.map") + "e.map is already converted\n" +
                             Header("l.map") + refusal("l.map", 12) + Header("m.map") +
                             "m.map is already converted\n" + Header("n.map") +
                             refusal("n.map", 0));
      EXPECT_TRUE(SameFiles(Snapshot(dir.path()), after));
    }
  }
}

// Through a link to a map converted earlier in the run, the real run reads that map's conversion;
// the dry run, which converts nothing, says the same of maps whose text needs care.
TEST(EndToEnd, DryRunThroughALinkToAMapConvertedEarlier) {
  const std::string face = "( 0 0 0 ) ( 64 0 0 ) ( 0 64 0 ) BRICK 16 -8 3";
  const std::string maps[] = {"{\r\"classname\" \"worldspawn\"\r{\r" + face + "\r}\r}\r",
                              "\xEF\xBB\xBF{\n{\n" + face + "\n}\n}\n",
                              "{\n\"classname\" \"worldspawn\"\n}\n"};
  for (const std::string& map : maps) {
    for (const char* keep : {"-j1", "-k"}) {
      RunResult runs[2];
      for (int dry = 0; dry < 2; ++dry) {
        ScratchDir dir;
        WriteFile(dir / "a.map", map);
        ASSERT_EQ(::symlink("a.map", (dir / "x.map").c_str()), 0);
        std::vector<std::string> args = {keep, "a.map", "x.map"};
        if (dry == 1) args.push_back("-n");
        runs[dry] = RunKorvel(dir.path(), args);
      }
      EXPECT_EQ(runs[1].out, runs[0].out) << keep << " " << map;
      EXPECT_EQ(runs[1].status, runs[0].status) << keep << " " << map;
    }
  }
}

// The manual names every option, exit status and message that --help does.
TEST(EndToEnd, HelpAndManualAgree) {
  const std::string help = RunKorvel(ScratchDir().path(), {"--help"}).out;
  std::string manual = ReadFile(KORVEL_MANUAL);
  // The manual's roff writes a hyphen as "\-" and a double quote as "\(dq".
  for (const auto& [roff, plain] :
       {std::pair<std::string, std::string>{"\\-", "-"}, {"\\(dq", "\""}}) {
    for (std::size_t at; (at = manual.find(roff)) != std::string::npos;) {
      manual.replace(at, roff.size(), plain);
    }
  }
  const char* const kSaid[] = {"-n",
                               "--dry-run",
                               "-h",
                               "--help",
                               "-V",
                               "--version",
                               "--",
                               "--check",
                               "-l",
                               "--list",
                               "-r",
                               "--recursive",
                               "-q",
                               "--quiet",
                               "-k",
                               "--keep-layout",
                               ".tmp",
                               ".old",
                               "NUL",
                               "already converted",
                               "bracketed-axes form",
                               "nothing to convert",
                               "korvel [OPTION]... MAP..."};
  for (const char* said : kSaid) {
    EXPECT_NE(help.find(said), std::string::npos) << said;
    EXPECT_NE(manual.find(said), std::string::npos) << said;
  }
  // The help ends by telling where more is said.
  EXPECT_NE(help.find("man korvel", help.rfind("\n\n")), std::string::npos);
  EXPECT_NE(help.find("guide.md", help.rfind("\n\n")), std::string::npos);
}

// Every name under `dir` with its modification time, the directories' own included, so that a
// file made and deleted again shows too.
std::map<std::string, std::int64_t> ModificationTimes(const std::string& dir) {
  std::map<std::string, std::int64_t> times;
  for (const auto& [name, bytes] : Snapshot(dir)) {
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) == 0) {
      times[name] = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    times["."] = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  }
  return times;
}

// Sets every time under `dir` far back, so that any change made after shows whatever the clock's
// granularity.
void AgeEverything(const std::string& dir) {
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const auto& [name, bytes] : Snapshot(dir)) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
}

// A dry run changes nothing, down to the modification times, and prints what the real run then
// does: conversions, maps already converted, parse errors, each refusal (those that depend on
// backups the run would have made too), a backup that cannot be replaced, and the fatal error
// where the run stops.
TEST(EndToEnd, DryRunPrintsWhatTheRealRunDoes) {
  const std::string malformed = "{\n{\n( 0 0 0 ) W 0 0 0\n}\n}\n";
  const Files before = {{"a.map", kMap},      {"b.map", kConverted}, {"b.tmp", "stale"},
                        {"c.map", malformed}, {"d.map", kMap},       {"d.txt", kMap},
                        {"e.map", kMap},      {"e.old", kDir},       {"e.old/keep", "x"},
                        {"x.old", kMap},      {"sub", kDir},         {"sub/h.map", kMap},
                        {"sub/h.txt", kMap},  {"h.txt", kMap},       {"f.map", kMap},
                        {"f.tmp", kDir},      {"g.map", kMap}};
  const std::vector<std::string> args = {"a.map",   "b.map", "c.map", "d.map",     "d.txt",
                                         "./a.map", "e.map", "x.old", "sub/h.map", "sub/./h.txt",
                                         "h.txt",   "f.map", "g.map"};
  const std::string expected =
      kBanner + Header("a.map") + "    1 entities\n" + Header("b.map") +
      "b.map is already converted\n" + Header("c.map") + "Error parsing c.map\n" + Header("d.map") +
      "    1 entities\n" + Header("d.txt") +
      "Refusing d.txt: d.old holds the previous version of d.map\n" + Header("./a.map") +
      "Refusing ./a.map: ./a.old holds the previous version of a.map\n" + Header("e.map") +
      "    1 entities\nCouldn't replace e.map: the converted map stays in e.tmp\n" +
      Header("x.old") + "Refusing x.old: it has the name of its own backup or temporary file\n" +
      Header("sub/h.map") + "    1 entities\n" + Header("sub/./h.txt") +
      "Refusing sub/./h.txt: sub/./h.old holds the previous version of sub/h.map\n" +
      Header("h.txt") + "    1 entities\n" + Header("f.map") + kError + "Couldn't write to f.tmp\n";
  for (const char* dry : {"-n", "--dry-run"}) {
    ScratchDir dir;
    MakeFiles(dir, before);
    AgeEverything(dir.path());
    const Files files = Snapshot(dir.path());
    const auto times = ModificationTimes(dir.path());
    std::vector<std::string> dryArgs = args;
    dryArgs.insert(dryArgs.begin() + 3, dry);
    RunResult dryRun = RunKorvel(dir.path(), dryArgs);
    EXPECT_EQ(dryRun.out, expected) << dry;
    EXPECT_EQ(dryRun.err, "");
    EXPECT_EQ(dryRun.status, 1);
    EXPECT_EQ(Snapshot(dir.path()), files) << dry;
    EXPECT_EQ(ModificationTimes(dir.path()), times) << dry;

    RunResult real = RunKorvel(dir.path(), args);
    EXPECT_EQ(real.out, dryRun.out) << dry;
    EXPECT_EQ(real.status, dryRun.status) << dry;
    EXPECT_EQ(ReadFile(dir / "a.map"), kConverted);
    EXPECT_EQ(ReadFile(dir / "e.tmp"), kConverted);
  }

  // A dry run over maps that all convert ends with status 0, as the real one.
  ScratchDir dir;
  MakeFiles(dir, {{"a.map", kMap}, {"b.map", kConverted}});
  RunResult dryRun = RunKorvel(dir.path(), {"--dry", "a.map", "b.map"});
  EXPECT_EQ(dryRun.status, 0);
  EXPECT_EQ(dryRun.out, RunKorvel(dir.path(), {"a.map", "b.map"}).out);
}

// Links followed to their end, at any depth, and links to folders at the temporary and backup
// names, which are deleted as links: the dry run says what the real run then does.
TEST(EndToEnd, DryRunFollowsLinksAsTheRealRunDoes) {
  const std::string malformed = "{\n{\n( 0 0 0 ) W 0 0 0\n}\n}\n";
  struct Layout {
    const char* what;
    Files files;
    std::vector<std::string> args;
    std::string out;  // of both runs, after the banner
    int status;
  };
  const Layout layouts[] = {
      {"a chain of links to a map converted earlier in the run",
       {{"a.map", kMap}, {"y.map", "-> a.map"}, {"x.map", "-> y.map"}},
       {"a.map", "x.map"},
       Header("a.map") + "    1 entities\n" + Header("x.map") + "x.map is already converted\n",
       0},
      {"a link to a folder at the temporary name",
       {{"dir", kDir}, {"a.map", kMap}, {"a.tmp", "-> dir"}},
       {"a.map"},
       Header("a.map") + "    1 entities\n",
       0},
      {"a link to a folder at the backup name",
       {{"dir", kDir}, {"a.map", kMap}, {"a.old", "-> dir"}},
       {"a.map"},
       Header("a.map") + "    1 entities\n",
       0},
      {"a chain of links to the backup the run makes",
       {{"a.map", kMap}, {"y.lnk", "-> a.old"}, {"x.map", "-> y.lnk"}, {"z.map", kMap}},
       {"a.map", "x.map", "z.map"},
       Header("a.map") + "    1 entities\n" + Header("x.map") +
           "Refusing x.map: it leads to a.old, the previous version of a.map\n" + Header("z.map") +
           "    1 entities\n",
       1},
      {"a chain of links to the temporary file a map leaves",
       {{"a.map", malformed}, {"y.lnk", "-> a.tmp"}, {"x.map", "-> y.lnk"}, {"z.map", kMap}},
       {"a.map", "x.map", "z.map"},
       Header("a.map") + "Error parsing a.map\n" + Header("x.map") +
           "Refusing x.map: it leads to a.tmp, the temporary file of a.map\n" + Header("z.map") +
           "    1 entities\n",
       1},
  };
  for (const Layout& layout : layouts) {
    for (const char* jobs : {"-j1", "-j8"}) {
      ScratchDir dir;
      ASSERT_NO_FATAL_FAILURE(Lay(dir, layout.files));
      std::vector<std::string> args = {jobs, "-n"};
      args.insert(args.end(), layout.args.begin(), layout.args.end());
      RunResult dry = RunKorvel(dir.path(), args);
      EXPECT_EQ(dry.out, kBanner + layout.out) << layout.what << ", dry, " << jobs;
      EXPECT_EQ(dry.status, layout.status) << layout.what << ", dry, " << jobs;
      args.erase(args.begin() + 1);
      RunResult real = RunKorvel(dir.path(), args);
      EXPECT_EQ(real.out, kBanner + layout.out) << layout.what << ", " << jobs;
      EXPECT_EQ(real.status, layout.status) << layout.what << ", " << jobs;
    }
  }
}

TEST(EndToEnd, PermissionBitsAreKept) {
  for (mode_t mode : {0600, 0640, 0751, 0444, 02755}) {
    ScratchDir dir;
    WriteFile(dir / "a.map", kMap);
    ASSERT_EQ(::chmod((dir / "a.map").c_str(), mode), 0);
    RunResult run = RunKorvel(dir.path(), {"a.map"});
    EXPECT_EQ(run.status, 0);
    struct stat map, old;
    ASSERT_EQ(::stat((dir / "a.map").c_str(), &map), 0);
    ASSERT_EQ(::stat((dir / "a.old").c_str(), &old), 0);
    EXPECT_EQ(map.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(old.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(ReadFile(dir / "a.map"), kConverted);
  }
}

// A relative name of `length` bytes: directories of 100 characters, then a file name ending in
// `tail`.
std::string NameOfLength(std::size_t length, const std::string& tail) {
  std::string name;
  while (length - name.size() > 100 + tail.size() + 2) name += std::string(99, 'd') + "/";
  name += std::string(length - name.size() - tail.size(), 'f') + tail;
  return name;
}

TEST(EndToEnd, NamesThatDoNotFitTheNameBuffers) {
  const struct {
    std::size_t length;
    const char* tail;
    bool fits;
  } cases[] = {
      {1023, ".map", true},                     // the whole name and its NUL fill the buffer
      {1024, ".map", false}, {1019, "", true},  // the stem, ".old" and the NUL fill it
      {1020, "", false},     {1023, ".ab", false},
  };
  for (const auto& c : cases) {
    const std::string name = NameOfLength(c.length, c.tail);
    ASSERT_EQ(name.size(), c.length);
    ScratchDir dir;
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      ASSERT_EQ(::mkdir((dir / name.substr(0, slash)).c_str(), 0755), 0);
    }
    WriteFile(dir / name, kMap);
    RunResult run = RunKorvel(dir.path(), {name});
    EXPECT_EQ(run.err, "");
    const std::string stem = name.substr(0, name.size() - std::string(c.tail).size());
    if (c.fits) {
      EXPECT_EQ(run.out, kBanner + Header(name) + "    1 entities\n") << c.length;
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(ReadFile(dir / name), kConverted);
      EXPECT_EQ(ReadFile(dir / (stem + ".old")), kMap);
    } else {
      EXPECT_EQ(run.out, kBanner + Header(name) + kError + "File name too long (" +
                             std::to_string(c.length) + " bytes): " + name + "\n")
          << c.length;
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(ReadFile(dir / name), kMap);
      EXPECT_FALSE(Exists(dir / (stem + ".old")));
      EXPECT_FALSE(Exists(dir / (stem + ".tmp")));
    }
  }
}

// A FIFO would block a run that opened it, and a device could be moved away; both are looked at
// and refused. A hang ends under `timeout` with status 124.
TEST(EndToEnd, SpecialFilesAreRefusedWithoutBlocking) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.map").c_str(), 0644), 0);
  WriteFile(dir / "b.map", kMap);
  bool device = ::mknod((dir / "null.map").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const Files before = Snapshot(dir.path());

  RunResult run = RunKorvel(dir.path(), {"fifo.map", "b.map"}, {"timeout", "20"});
  EXPECT_EQ(run.out, kBanner + Header("fifo.map") + kError + "fifo.map is not a regular file\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Snapshot(dir.path()), before);

  if (!device) GTEST_SKIP() << "cannot make a device here: " << std::strerror(errno);
  run = RunKorvel(dir.path(), {"null.map", "b.map"}, {"timeout", "20"});
  EXPECT_EQ(run.out, kBanner + Header("null.map") + kError + "null.map is not a regular file\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Snapshot(dir.path()), before);
}

// Sets an environment variable for the runs made while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A file whose length, found by seeking, is more than its reading gives: the system's files of
// kernel settings are such. The map is a link to one; nothing is created beside it.
TEST(EndToEnd, AMapShorterThanItsLength) {
  const char* target = "/sys/devices/system/cpu/online";
  struct stat st;
  if (::stat(target, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) <= ReadFile(target).size()) {
    GTEST_SKIP() << "no file here that is shorter than its length";
  }
  ScratchDir dir;
  ASSERT_EQ(::symlink(target, (dir / "s.map").c_str()), 0);
  WriteFile(dir / "b.map", kMap);
  const Files before = Snapshot(dir.path());
  RunResult run = RunKorvel(dir.path(), {"s.map", "b.map"});
  EXPECT_EQ(run.out, kBanner + Header("s.map") + kError + "File read failure\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Snapshot(dir.path()), before);
}

// The text buffer for a map of terabytes cannot be had: a clear fatal message, and nothing is
// created. The map is sparse, so it takes no room on the disk.
// A map far larger than memory is read through a buffer of fixed size: its text ends at its first
// NUL (here the sparse file's first hole), which is found without reading the rest.
TEST(EndToEnd, AMapLargerThanMemory) {
  ScratchDir dir;
  WriteFile(dir / "a.map", kMap);
  const off_t size = off_t{15} << 40;
  if (::truncate((dir / "a.map").c_str(), size) != 0) {
    GTEST_SKIP() << "no sparse file of 15 TiB here: " << std::strerror(errno);
  }
  RunResult run = RunKorvel(dir.path(), {"a.map"});
  EXPECT_EQ(run.out, kBanner + Header("a.map") + "    1 entities\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadFile(dir / "a.map"), kConverted);
  struct stat backup;
  ASSERT_EQ(::stat((dir / "a.old").c_str(), &backup), 0);
  EXPECT_EQ(backup.st_size, size);
  EXPECT_FALSE(Exists(dir / "a.tmp"));
}

// A map whose converted text is several times the writer's buffer.
std::string BigMap(int entities, std::string* converted) {
  std::string map;
  converted->clear();
  for (int i = 0; i < entities; ++i) {
    std::string n = std::to_string(i);
    map += "{\n\"name\" \"entity " + n + "\"\n{\n( " + n + " -" + n +
           " 0.5 ) ( 1 2 3 ) ( 4 5 6 ) T" + n + " " + n + " 1 " + std::to_string(i % 8) +
           "\n}\n}\n";
    const char* tail[] = {"0 1 1",  "90 -1 1", "0 -1 1",  "90 -1 -1",
                          "0 1 -1", "90 1 1",  "0 -1 -1", "90 1 -1"};
    *converted += "{\r\n{\r\n( " + n + " " + (i == 0 ? "0" : "-" + n) +
                  " 0 ) ( 1 2 3 ) ( 4 5 6 ) T" + n + " " + n + " 1 " + tail[i % 8] +
                  "\r\n}\r\n\"name\" \"entity " + n + "\"\r\n}\r\n";
  }
  return map;
}

TEST(EndToEnd, LargeMaps) {
  std::string converted;
  const std::string map = BigMap(40000, &converted);
  ASSERT_GT(converted.size(), 3u << 20);
  Check({"a large map",
         {{"a.map", map}},
         {"a.map"},
         Header("a.map") + "40000 entities\n",
         0,
         {{"a.map", converted}, {"a.old", map}}});

  // A fatal error after more than a buffer of output: the temporary file holds all of it.
  const std::string broken = map + "{\n\"k\"\n}\n";
  Check({"a fatal error after a large map",
         {{"a.map", broken}},
         {"a.map"},
         Header("a.map") + kError + "Line " + std::to_string(40000 * 6 + 2) + " is incomplete\n",
         1,
         {{"a.map", broken}, {"a.tmp", converted + "{\r\n"}}});

  // 100000 entities need six columns for the count.
  const std::string many = BigMap(100000, &converted);
  Check({"six digits",
         {{"a.map", many}},
         {"a.map"},
         Header("a.map") + "100000 entities\n",
         0,
         {{"a.map", converted}, {"a.old", many}}});
}

// A large map with lone carriage return line ends, read ahead and written behind on threads of
// their own and by workers: it converts as the same map with line feeds does, and -k gives its
// carriage returns back.
TEST(EndToEnd, LargeMapsWithLoneCarriageReturns) {
  std::string converted;
  const std::string lineFeeds = BigMap(80000, &converted);
  ASSERT_GT(lineFeeds.size(), 6u << 20);
  std::string carriageReturns = lineFeeds;
  std::replace(carriageReturns.begin(), carriageReturns.end(), '\n', '\r');
  for (const char* keep : {"", "-k"}) {
    for (const char* jobs : {"-j1", "-j8"}) {
      SCOPED_TRACE(std::string(jobs) + " " + keep);
      ScratchDir dir;
      WriteFile(dir / "lf.map", lineFeeds);
      WriteFile(dir / "cr.map", carriageReturns);
      std::vector<std::string> args = {jobs, "lf.map", "cr.map"};
      if (*keep != 0) args.push_back(keep);
      RunResult run = RunKorvel(dir.path(), args);
      EXPECT_EQ(run.out, kBanner + Header("lf.map") + "80000 entities\n" + Header("cr.map") +
                             "80000 entities\n");
      std::string expected = ReadFile(dir / "lf.map");
      if (*keep != 0) {
        std::replace(expected.begin(), expected.end(), '\n', '\r');
      } else {
        EXPECT_EQ(expected, converted);
      }
      EXPECT_TRUE(ReadFile(dir / "cr.map") == expected);
      EXPECT_TRUE(ReadFile(dir / "cr.old") == carriageReturns);
    }
  }
}

// -k: the golden pair keeps every byte of the map but the flags: comments, CR LF and LF lines,
// fractions and "-0", odd spacing, the pairs' order, a quoted name, a comment after the flags.
TEST(EndToEnd, KeepLayoutGolden) {
  const std::string map = ReadFile(Fixture("keep.map"));
  const std::string kept = ReadFile(Fixture("keep.kept"));
  for (const char* option : {"-k", "--keep-layout", "--keep"}) {
    Check({option,
           {{"a.map", map}, {"b.map", map}},
           {option, "a.map", "b.map"},
           Header("a.map") + "    2 entities\n" + Header("b.map") + "    2 entities\n",
           0,
           {{"a.map", kept}, {"a.old", map}, {"b.map", kept}, {"b.old", map}}});
  }
}

// A UTF-8 byte-order mark before a map's text, as some editors save it: the default layout drops
// it, -k keeps it, and the form checks see past it on the next run. Anywhere else it is text.
TEST(EndToEnd, ByteOrderMarkGolden) {
  const std::string map = ReadFile(Fixture("bom.map"));
  const std::string converted = ReadFile(Fixture("bom.converted"));
  const std::string kept = ReadFile(Fixture("bom.kept"));
  const std::string mark = "\xEF\xBB\xBF";
  ASSERT_EQ(map.substr(0, 3), mark);
  ASSERT_EQ(kept.substr(0, 3), mark);
  Check({"the default layout drops the mark",
         {{"a.map", map}},
         {"a.map"},
         Header("a.map") + "    1 entities\n",
         0,
         {{"a.map", converted}, {"a.old", map}}});
  Check({"-k keeps it",
         {{"a.map", map}},
         {"-k", "a.map"},
         Header("a.map") + "    1 entities\n",
         0,
         {{"a.map", kept}, {"a.old", map}}});
  const std::string bracketed = mark +
                                "{\r\n{\r\n( 0 0 0 ) ( 64 0 0 ) ( 0 64 0 ) BRICK [ 1 0 0 16 ] "
                                "[ 0 -1 0 -8.5 ] 90 -1 1\r\n}\r\n}\r\n";
  const std::string faceless = mark + "{\r\n\"classname\" \"worldspawn\"\r\n}\r\n";
  for (const char* keep : {"", "-k"}) {
    std::vector<std::string> args = {"a.map", "b.map", "c.map", "d.map"};
    if (*keep != 0) args.insert(args.begin(), keep);
    Check({"the next run sees past the mark",
           {{"a.map", kept},
            {"b.map", converted},
            {"c.map", bracketed},
            {"d.map", faceless},
            {"a.old", map}},
           args,
           Header("a.map") + "a.map is already converted\n" + Header("b.map") +
               "b.map is already converted\n" + Header("c.map") +
               "c.map is in the bracketed-axes form; nothing to convert\n" + Header("d.map") +
               "    1 entities\n",
           0,
           {{"a.map", kept},
            {"b.map", converted},
            {"c.map", bracketed},
            {"d.map", *keep != 0 ? faceless : faceless.substr(3)},
            {"d.old", faceless},
            {"a.old", map}}});
  }
  const std::string later = "\r\n" + mark + "{\r\n}\r\n";
  Check({"a mark after the start is a token",
         {{"a.map", later}},
         {"a.map"},
         Header("a.map") + kError + "ParseEntity: { not found\n",
         1,
         {{"a.map", later}, {"a.tmp", ""}}});
}

// A map converted with -k reads as the new form: the next run, with or without -k, leaves it be.
TEST(EndToEnd, KeepLayoutThenAlreadyConverted) {
  const std::string map = ReadFile(Fixture("keep.map"));
  const std::string kept = ReadFile(Fixture("keep.kept"));
  const std::string keptMap =
      "// one entity\n{\n\"classname\" \"worldspawn\"\n\"wad\" \"base.wad\"\n{\n"
      "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 90 -1 1\n}\n}\n";
  for (const std::vector<std::string>& again :
       {std::vector<std::string>{"-k"}, std::vector<std::string>{}}) {
    std::vector<std::string> args = again;
    args.insert(args.end(), {"a.map", "b.map"});
    Check({"a second run",
           {{"a.map", kept}, {"a.old", map}, {"b.map", kMap}},
           args,
           Header("a.map") + "a.map is already converted\n" + Header("b.map") + "    1 entities\n",
           0,
           {{"a.map", kept},
            {"a.old", map},
            {"b.map", again.empty() ? kConverted : keptMap},
            {"b.old", kMap}}});
  }
}

// -k accepts, refuses and reports exactly what the default conversion does, the dry run too; only
// what the maps and temporary files hold differs.
TEST(EndToEnd, KeepLayoutSaysWhatTheDefaultSays) {
  const std::string face = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 1";
  const Files before = {
      {"a.map", kMap},
      {"b.map", kConverted},
      {"c.map", "{\n{\n( 0 0 0 ) ( 1 0 0 ) 0 1 0 ) W 0 0 0\n}\n}\n"},
      {"d.map", kMap},
      {"d.txt", kMap},
      {"e.map", "{\r\n{\r\n" + face + "\r\n}\r\n}\r\n" + std::string("\0junk", 5)},
      {"f.map", "{\n{\n" + face + "\n}\n}\n{\n\"k\" \"" + std::string(128, 'x') + "\"\n}\n"},
      {"g.map", kMap}};
  const std::vector<std::string> maps = {"a.map", "b.map", "c.map", "d.map",
                                         "d.txt", "e.map", "f.map", "g.map"};
  for (const char* dry : {"", "-n"}) {
    RunResult runs[2];
    Files after[2];
    for (int keep = 0; keep < 2; ++keep) {
      ScratchDir dir;
      MakeFiles(dir, before);
      std::vector<std::string> args = {"-j8"};
      if (*dry != 0) args.push_back(dry);
      if (keep == 1) args.push_back("-k");
      args.insert(args.end(), maps.begin(), maps.end());
      runs[keep] = RunKorvel(dir.path(), args);
      after[keep] = Snapshot(dir.path());
    }
    EXPECT_EQ(runs[1].out, runs[0].out) << dry;
    EXPECT_EQ(runs[1].status, 1) << dry;
    EXPECT_EQ(runs[0].status, 1) << dry;
    if (*dry != 0) {
      EXPECT_EQ(after[1], before);
      EXPECT_EQ(after[0], before);
      EXPECT_EQ(runs[0].out, kBanner + Header("a.map") + "    1 entities\n" + Header("b.map") +
                                 "b.map is already converted\n" + Header("c.map") +
                                 "Error parsing c.map\n" + Header("d.map") + "    1 entities\n" +
                                 Header("d.txt") +
                                 "Refusing d.txt: d.old holds the previous version of d.map\n" +
                                 Header("e.map") +
                                 "Refusing e.map: it holds a NUL byte at offset 54, and the text "
                                 "after it would be lost\n" +
                                 Header("f.map") + kError + "Token too large on line 7\n");
      continue;
    }
    // The same names, and the same previous versions beside the maps.
    ASSERT_EQ(after[1].size(), after[0].size());
    for (const auto& [name, bytes] : after[0]) {
      ASSERT_EQ(after[1].count(name), 1u) << name;
      if (name.ends_with(".old") || (before.count(name) != 0 && before.at(name) == bytes)) {
        EXPECT_EQ(after[1].at(name), bytes) << name;
      }
    }
    // What -k wrote: the text up to the fault; the map whose text ends at a NUL is untouched.
    EXPECT_EQ(after[1].at("e.map"), before.at("e.map"));
    EXPECT_EQ(after[1].count("e.old") + after[1].count("e.tmp"), 0u);
    EXPECT_EQ(after[1].at("c.tmp"), "{\n{\n( 0 0 0 ) ( 1 0 0 ) 0");
    EXPECT_EQ(after[1].at("f.tmp"),
              "{\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 90 -1 1\n}\n}\n"
              "{\n\"k\" \"" +
                  std::string(128, 'x'));
  }
}

}  // namespace
}  // namespace korvel::test
