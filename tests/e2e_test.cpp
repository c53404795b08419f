// Runs of the built korvel on maps in a scratch directory: what each kind of map becomes, what
// the console says of it, the maps left as they were, fatal errors, names and sizes at the limits,
// and the keep-layout form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace korvel::test {
namespace {

// A run of korvel in a fresh directory: the files (and directories, "<dir>") it starts with, the
// arguments, and everything expected after it.
struct RunCase {
  // Names the case in failure messages, as all rows of a table run inside one test.
  const char* what;
  // Being a std::map, it is walked in byte order, so a directory such as "sub" is made before
  // "sub/b.map", whose name begins with it.
  Files before;
  // Map names and options as typed; Check puts the -j option in front of them.
  std::vector<std::string> args;
  std::string out;  // after the banner
  // 0 when each map named was converted or needed no conversion, 1 when at least one was refused,
  // failed to parse or could not be replaced, or when the run ended in a fatal error.
  int status;
  // The whole directory, not just the changes: files that must survive untouched are listed again,
  // and a temporary file appears where a failed map is expected to leave one.
  Files after;
};

// Every case runs one map at a time and with maps converted ahead of their turn by several
// workers: the console and the files are the same.
void Check(const RunCase& c) {
  for (const char* jobs : {"-j1", "-j8"}) {
    ScratchDir dir;
    Lay(dir.path(), c.before);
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
       {{"a.map", kSmallMap}},
       {"a.map"},
       Heading("a.map") + "    1 entities\n",
       0,
       {{"a.map", kSmallConverted}, {"a.old", kSmallMap}}},
      {"stale temporary and backup files are replaced",
       {{"a.map", kSmallMap}, {"a.tmp", "stale"}, {"a.old", "older"}},
       {"a.map"},
       Heading("a.map") + "    1 entities\n",
       0,
       {{"a.map", kSmallConverted}, {"a.old", kSmallMap}}},
      {"names with and without extensions, in order",
       {{"sub", kDir},
        {"sub/b.map", kSmallMap},
        {"c", kSmallMap},
        {".e", kSmallMap},
        {"f.d", kDir},
        {"f.d/g", kSmallMap},
        {".tmp", kSmallMap}},
       {"sub/b.map", "c", ".e", "f.d/g", ".tmp"},
       Heading("sub/b.map") + "    1 entities\n" + Heading("c") + "    1 entities\n" +
           Heading(".e") + "    1 entities\n" + Heading("f.d/g") + "    1 entities\n" +
           Heading(".tmp") + "    1 entities\n",
       0,
       {{"sub", kDir},
        {"sub/b.map", kSmallConverted},
        {"sub/b.old", kSmallMap},
        {"c", kSmallConverted},
        {"c.old", kSmallMap},
        {".e", kSmallConverted},
        {".e.old", kSmallMap},
        {"f.d", kDir},
        {"f.d/g", kSmallConverted},
        {"f.d/g.old", kSmallMap},
        {".tmp", kSmallConverted},
        {".tmp.old", kSmallMap}}},
      {"maps without entities become empty files; an empty one is already converted",
       {{"empty.map", ""}, {"empty.old", "older"}, {"notes.map", "// nothing\r\n  \t\n// here"}},
       {"empty.map", "notes.map"},
       Heading("empty.map") + "empty.map is already converted\n" + Heading("notes.map") +
           "    0 entities\n",
       0,
       {{"empty.map", ""},
        {"empty.old", "older"},
        {"notes.map", ""},
        {"notes.old", "// nothing\r\n  \t\n// here"}}},
      {"CR bytes, LF inside quotes, and a NUL byte that ends the text, only NULs after it",
       {{"a.map", kNulMap}},
       {"a.map"},
       Heading("a.map") + "    1 entities\n",
       0,
       {{"a.map", "{\r\n\"k\" \"x\ry\r\nz\"\r\n}\r\n"}, {"a.old", kNulMap}}},
      {"texture names longer than 31 characters are kept whole",
       {{"a.map",
         "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) " + std::string(40, 'T') + " 0 0 4\n}\n}\n"}},
       {"a.map"},
       Heading("a.map") + "    1 entities\n",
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
         {{"d.", kSmallMap}},
         {"d."},
         Heading("d.") + "    1 entities\n",
         0,
         {{"d.", kSmallConverted}, {"d.old", kSmallMap}}});
}

// The third point lacks its opening parenthesis while the line has tokens enough, which is a parse
// error and not a fatal one. The temporary file then holds the two opening braces: the face failed
// before it was written, and the pair would have come after the brushes.
const std::string kMalformed = "{\n\"k\" \"v\"\n{\n( 0 0 0 ) ( 0 0 0 ) 0 0 0 ) W 0 0 0\n}\n}\n";
// 2147483648 is 2^31, one more than a signed 32-bit number holds. The next face line is cut short,
// which would be fatal if it were read; expecting a plain parse error proves that the reading
// stops at the first face. The empty entity in front shows that what was converted earlier stays
// in the temporary file.
const std::string kTooBig =
    "{\n}\n{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 2147483648 ) W 0 0 0\n( 0 0 0 ) ( 0 0\n}\n}\n";

TEST(EndToEnd, MapsLeftUnconverted) {
  const RunCase cases[] = {
      {"a malformed face, then a map that converts",
       {{"a.map", kMalformed}, {"b.map", kSmallMap}},
       {"a.map", "b.map"},
       Heading("a.map") + "Error parsing a.map\n" + Heading("b.map") + "    1 entities\n",
       1,
       {{"a.map", kMalformed},
        {"a.tmp", "{\r\n{\r\n"},
        {"b.map", kSmallConverted},
        {"b.old", kSmallMap}}},
      {"a map that converts, then a malformed face; the stale temporary file goes",
       {{"a.map", kSmallMap}, {"b.map", kMalformed}, {"b.tmp", "stale"}, {"b.old", "older"}},
       {"a.map", "b.map"},
       Heading("a.map") + "    1 entities\n" + Heading("b.map") + "Error parsing b.map\n",
       1,
       {{"a.map", kSmallConverted},
        {"a.old", kSmallMap},
        {"b.map", kMalformed},
        {"b.tmp", "{\r\n{\r\n"},
        {"b.old", "older"}}},
      {"a number outside 32 bits ends its face line at once",
       {{"a.map", kTooBig}},
       {"a.map"},
       Heading("a.map") + "Error parsing a.map\n",
       1,
       {{"a.map", kTooBig}, {"a.tmp", "{\r\n}\r\n{\r\n{\r\n"}}},
      {"the end of the text inside a brush",
       {{"a.map", "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 3"}},
       {"a.map"},
       Heading("a.map") + "Error parsing a.map\n",
       1,
       {{"a.map", "{\n{\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 3"},
        {"a.tmp", "{\r\n{\r\n( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) W 0 0 90 -1 -1\r\n"}}},
      {"names of their own backup or temporary file are refused, the run goes on",
       {{"a.tmp", kSmallMap},
        {"b.OLD", kSmallMap},
        {"c.Tmp", kSmallMap},
        {"d.old", kSmallMap},
        {"x", kDir},
        {"x/.old", kSmallMap},
        {"e.map", kSmallMap}},
       {"a.tmp", "b.OLD", "c.Tmp", "d.old", "x/.old", "e.map"},
       Heading("a.tmp") + "Refusing a.tmp: it has the name of its own backup or temporary file\n" +
           Heading("b.OLD") +
           "Refusing b.OLD: it has the name of its own backup or temporary file\n" +
           Heading("c.Tmp") +
           "Refusing c.Tmp: it has the name of its own backup or temporary file\n" +
           Heading("d.old") +
           "Refusing d.old: it has the name of its own backup or temporary file\n" +
           Heading("x/.old") +
           "Refusing x/.old: it has the name of its own backup or temporary file\n" +
           Heading("e.map") + "    1 entities\n",
       1,
       {{"a.tmp", kSmallMap},
        {"b.OLD", kSmallMap},
        {"c.Tmp", kSmallMap},
        {"d.old", kSmallMap},
        {"x", kDir},
        {"x/.old", kSmallMap},
        {"e.map", kSmallConverted},
        {"e.old", kSmallMap}}},
      {"a backup made in this run is never replaced",
       {{"a.map", kSmallMap}, {"a.txt", "{\n}\n"}},
       {"a.map", "a.txt", "a.map"},
       Heading("a.map") + "    1 entities\n" + Heading("a.txt") +
           "Refusing a.txt: a.old holds the previous version of a.map\n" + Heading("a.map") +
           "Refusing a.map: a.old holds the previous version of a.map\n",
       1,
       {{"a.map", kSmallConverted}, {"a.old", kSmallMap}, {"a.txt", "{\n}\n"}}},
      // Names that differ only in case are two maps where the system tells them apart: the
      // converted one's backup stays, whichever of them is named.
      {"a backup of a converted map whose name differs only in case, both named",
       {{"e1.MAP", kSmallConverted}, {"e1.old", kSmallMap}, {"e1.map", "{\n}\n"}},
       {"e1.MAP", "e1.map"},
       Heading("e1.MAP") + "e1.MAP is already converted\n" + Heading("e1.map") +
           "Refusing e1.map: e1.old holds the previous version of e1.MAP\n",
       1,
       {{"e1.MAP", kSmallConverted}, {"e1.old", kSmallMap}, {"e1.map", "{\n}\n"}}},
      {"a backup of a converted STEM.map, another map of the stem named",
       {{"e1.map", kSmallConverted}, {"e1.old", kSmallMap}, {"e1.MAP", "{\n}\n"}},
       {"e1.MAP"},
       Heading("e1.MAP") + "Refusing e1.MAP: e1.old holds the previous version of e1.map\n",
       1,
       {{"e1.map", kSmallConverted}, {"e1.old", kSmallMap}, {"e1.MAP", "{\n}\n"}}},
      {"an old backup that cannot be deleted",
       {{"a.map", kSmallMap}, {"a.old", kDir}, {"a.old/keep", "x"}, {"b.map", kSmallMap}},
       {"a.map", "b.map"},
       Heading("a.map") + "    1 entities\n" +
           "Couldn't replace a.map: the converted map stays in a.tmp\n" + Heading("b.map") +
           "    1 entities\n",
       1,
       {{"a.map", kSmallMap},
        {"a.old", kDir},
        {"a.old/keep", "x"},
        {"a.tmp", kSmallConverted},
        {"b.map", kSmallConverted},
        {"b.old", kSmallMap}}},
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
           {{"a.map", c.map}, {"b.map", kSmallMap}},
           {"a.map", "b.map"},
           Heading("a.map") + kError + c.message + "\n",
           1,
           {{"a.map", c.map}, {"a.tmp", c.written}, {"b.map", kSmallMap}}});
  }

  const RunCase others[] = {
      {"no file named",
       {},
       {},
       kError + "USAGE: korvel [mapfile]\nRenames the map to .old, then remaps entity values\n",
       1,
       {}},
      {"a directory for a map",
       {{"d.map", kDir}, {"b.map", kSmallMap}},
       {"d.map", "b.map"},
       Heading("d.map") + kError + "d.map is not a regular file\n",
       1,
       {{"d.map", kDir}, {"b.map", kSmallMap}}},
      {"a temporary file that cannot be created",
       {{"a.map", kSmallMap}, {"a.tmp", kDir}, {"a.tmp/keep", "x"}, {"b.map", kSmallMap}},
       {"a.map", "b.map"},
       Heading("a.map") + kError + "Couldn't write to a.tmp\n",
       1,
       {{"a.map", kSmallMap}, {"a.tmp", kDir}, {"a.tmp/keep", "x"}, {"b.map", kSmallMap}}},
      {"a fatal error after a map converted",
       {{"a.map", kSmallMap}, {"b.map", "x"}, {"c.map", kSmallMap}},
       {"a.map", "b.map", "c.map"},
       Heading("a.map") + "    1 entities\n" + Heading("b.map") + kError +
           "ParseEntity: { not found\n",
       1,
       {{"a.map", kSmallConverted},
        {"a.old", kSmallMap},
        {"b.map", "x"},
        {"b.tmp", ""},
        {"c.map", kSmallMap}}},
  };
  for (const RunCase& c : others) Check(c);
}

// Kept apart from the fatal errors above: the reason is the system's own text.
TEST(EndToEnd, AMapThatIsNotThere) {
  Check({"a map that is not there",
         {{"b.map", kSmallMap}},
         {"none.map", "b.map"},
         Heading("none.map") + kError + "Error opening none.map: No such file or directory\n",
         1,
         {{"b.map", kSmallMap}}});
}

// The golden pair shows a whole map: every flags value, fractions, comments, odd spacing, CRLF
// and LF lines, quoted textures, reversed pairs after the brushes, several entities.
TEST(EndToEnd, GoldenRoom) {
  const std::string map = ReadFile(Fixture("room.map"));
  Check({"golden room",
         {{"room.map", map}},
         {"room.map"},
         Heading("room.map") + "    3 entities\n",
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
  EXPECT_EQ(second.out, kBanner + Heading("a.map") + "    1 entities\n");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(Snapshot(dir.path()),
            (Files{{"a.map", "{\r\n\"a\" \"1\"\r\n\"b\" \"2\"\r\n}\r\n"}, {"a.old", once}}));

  // With brushes, the second run finds the new form and leaves the map and its backup be.
  WriteFile(dir / "b.map", kSmallMap);
  ASSERT_EQ(RunKorvel(dir.path(), {"b.map"}).status, 0);
  RunResult again = RunKorvel(dir.path(), {"b.map"});
  EXPECT_EQ(again.out, kBanner + Heading("b.map") + "b.map is already converted\n");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(ReadFile(dir / "b.map"), kSmallConverted);
  EXPECT_EQ(ReadFile(dir / "b.old"), kSmallMap);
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
         Heading("a.map") + "    1 entities\n",
         0,
         {{"a.map", converted}, {"a.old", map}}});
  Check({"the converted map read again",
         {{"a.map", converted}, {"a.old", map}},
         {"a.map"},
         Heading("a.map") + "a.map is already converted\n",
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
       {{"a.map", bracketed}, {"a.tmp", "stale"}, {"b.map", kSmallMap}},
       {"a.map", "b.map"},
       Heading("a.map") + "a.map is in the bracketed-axes form; nothing to convert\n" +
           Heading("b.map") + "    1 entities\n",
       0,
       {{"a.map", bracketed}, {"b.map", kSmallConverted}, {"b.old", kSmallMap}}},
      {"bracketed axes beside five-number faces",
       {{"a.map", bothNew}},
       {"a.map"},
       Heading("a.map") + "a.map is already converted\n",
       0,
       {{"a.map", bothNew}}},
      {"bracketed axes beside an old face line",
       {{"a.map", bracketedAndOld}},
       {"a.map"},
       Heading("a.map") + "Error parsing a.map\n",
       1,
       // The old reading takes "[" for a number, as it takes any token there.
       {{"a.map", bracketedAndOld}, {"a.tmp", "{\r\n{\r\n" + points + "WALL 0 1 0 1 1\r\n"}}},
      {"a second run over a converted folder",
       {{"a.map", kSmallConverted}, {"a.old", kSmallMap}, {"b.map", longWad}},
       {"a.map", "b.map"},
       Heading("a.map") + "a.map is already converted\n" + Heading("b.map") +
           "b.map is already converted\n",
       0,
       {{"a.map", kSmallConverted}, {"a.old", kSmallMap}, {"b.map", longWad}}},
      {"a half-converted folder: a killed run left a temporary file beside the next map",
       {{"a.map", kSmallConverted}, {"a.old", kSmallMap}, {"b.map", kSmallMap}, {"b.tmp", "{\r\n"}},
       {"a.map", "b.map"},
       Heading("a.map") + "a.map is already converted\n" + Heading("b.map") + "    1 entities\n",
       0,
       {{"a.map", kSmallConverted},
        {"a.old", kSmallMap},
        {"b.map", kSmallConverted},
        {"b.old", kSmallMap}}},
      {"a stale temporary file beside a converted map goes, as before any attempt",
       {{"a.map", kSmallConverted}, {"a.tmp", "stale"}},
       {"a.map"},
       Heading("a.map") + "a.map is already converted\n",
       0,
       {{"a.map", kSmallConverted}}},
      {"a map without faces holding a token past the old limit reads as the new form",
       {{"a.map", noFaces}, {"b.map", kSmallMap}},
       {"a.map", "b.map"},
       Heading("a.map") + "a.map is already converted\n" + Heading("b.map") + "    1 entities\n",
       0,
       {{"a.map", noFaces}, {"b.map", kSmallConverted}, {"b.old", kSmallMap}}},
      // A "(" among the pairs is a key to the old form, as to the new: the map has no face line,
      // and is converted unless its conversion gives it back as it is.
      {"a ( among the pairs of a map without faces",
       {{"a.map", "{\n( \"The door is locked\"\n}\n"},
        {"b.map", "{\r\n\"(\" \"The door is locked\"\r\n}\r\n"}},
       {"a.map", "b.map"},
       Heading("a.map") + "    1 entities\n" + Heading("b.map") + "b.map is already converted\n",
       0,
       {{"a.map", "{\r\n\"(\" \"The door is locked\"\r\n}\r\n"},
        {"a.old", "{\n( \"The door is locked\"\n}\n"},
        {"b.map", "{\r\n\"(\" \"The door is locked\"\r\n}\r\n"}}},
      {"old and new face lines mixed",
       {{"a.map", mixed}, {"b.map", kSmallMap}},
       {"a.map", "b.map"},
       Heading("a.map") + "Error parsing a.map\n" + Heading("b.map") + "    1 entities\n",
       1,
       {{"a.map", mixed},
        {"a.tmp", "{\r\n{\r\n" + points + "WALL 4 8 90 -1 1\r\n" + points + "WALL 4 8 0 -1 1\r\n"},
        {"b.map", kSmallConverted},
        {"b.old", kSmallMap}}},
      {"an old map with a long wad value stays fatal",
       {{"a.map", oldLongWad}, {"b.map", kSmallMap}},
       {"a.map", "b.map"},
       Heading("a.map") + kError + "Token too large on line 2\n",
       1,
       {{"a.map", oldLongWad}, {"a.tmp", "{\r\n"}, {"b.map", kSmallMap}}},
  };
  for (const RunCase& c : cases) Check(c);
}

TEST(EndToEnd, PermissionBitsAreKept) {
  for (mode_t mode : {0600, 0640, 0751, 0444, 02755}) {
    ScratchDir dir;
    WriteFile(dir / "a.map", kSmallMap);
    ASSERT_EQ(::chmod((dir / "a.map").c_str(), mode), 0);
    RunResult run = RunKorvel(dir.path(), {"a.map"});
    EXPECT_EQ(run.status, 0);
    struct stat map, old;
    ASSERT_EQ(::stat((dir / "a.map").c_str(), &map), 0);
    ASSERT_EQ(::stat((dir / "a.old").c_str(), &old), 0);
    EXPECT_EQ(map.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(old.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(ReadFile(dir / "a.map"), kSmallConverted);
  }
}

// A relative name of `length` bytes: directories of 100 characters, then a file name ending in
// `tail`.
std::string NameOfLength(std::size_t length, const std::string& tail) {
  // Folders of 99 letters and a slash are added while more than 102 characters plus the tail are
  // still to come, so the file name keeps at least three letters before the tail and no part of
  // the path is longer than a file system usually allows. For 1023 and ".map" that is ten folders,
  // 1000 characters, and then 19 letters and the tail.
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
    WriteFile(dir / name, kSmallMap);
    RunResult run = RunKorvel(dir.path(), {name});
    EXPECT_EQ(run.err, "");
    const std::string stem = name.substr(0, name.size() - std::string(c.tail).size());
    if (c.fits) {
      EXPECT_EQ(run.out, kBanner + Heading(name) + "    1 entities\n") << c.length;
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(ReadFile(dir / name), kSmallConverted);
      EXPECT_EQ(ReadFile(dir / (stem + ".old")), kSmallMap);
    } else {
      EXPECT_EQ(run.out, kBanner + Heading(name) + kError + "File name too long (" +
                             std::to_string(c.length) + " bytes): " + name + "\n")
          << c.length;
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(ReadFile(dir / name), kSmallMap);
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
  WriteFile(dir / "b.map", kSmallMap);
  const std::string noDevice = WhyNoDeviceNodes();
  if (noDevice.empty()) Lay(dir.path(), {{"null.map", "<null device>"}});
  const Files before = Snapshot(dir.path());

  RunResult run = RunKorvel(dir.path(), {"fifo.map", "b.map"}, {"timeout", "20"});
  EXPECT_EQ(run.out, kBanner + Heading("fifo.map") + kError + "fifo.map is not a regular file\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Snapshot(dir.path()), before);

  if (!noDevice.empty()) GTEST_SKIP() << noDevice;
  run = RunKorvel(dir.path(), {"null.map", "b.map"}, {"timeout", "20"});
  EXPECT_EQ(run.out, kBanner + Heading("null.map") + kError + "null.map is not a regular file\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Snapshot(dir.path()), before);
}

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
  WriteFile(dir / "b.map", kSmallMap);
  const Files before = Snapshot(dir.path());
  RunResult run = RunKorvel(dir.path(), {"s.map", "b.map"});
  EXPECT_EQ(run.out, kBanner + Heading("s.map") + kError + "File read failure\n");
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
  WriteFile(dir / "a.map", kSmallMap);
  const off_t size = off_t{15} << 40;
  if (::truncate((dir / "a.map").c_str(), size) != 0) {
    GTEST_SKIP() << "no sparse file of 15 TiB here: " << std::strerror(errno);
  }
  RunResult run = RunKorvel(dir.path(), {"a.map"});
  EXPECT_EQ(run.out, kBanner + Heading("a.map") + "    1 entities\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadFile(dir / "a.map"), kSmallConverted);
  struct stat backup;
  ASSERT_EQ(::stat((dir / "a.old").c_str(), &backup), 0);
  EXPECT_EQ(backup.st_size, size);
  EXPECT_FALSE(Exists(dir / "a.tmp"));
}

// A map whose converted text is several times the writer's buffer.
std::string BigMap(int entities, std::string* converted) {
  std::string map;
  // Emptied first, so that a caller can use the same string for several maps.
  converted->clear();
  for (int i = 0; i < entities; ++i) {
    std::string n = std::to_string(i);
    // Each entity takes six lines, which the line number expected in LargeMaps counts on. The
    // numbers in it differ from one entity to the next, so a piece lost, doubled or moved at a
    // buffer's edge changes the text.
    map += "{\n\"name\" \"entity " + n + "\"\n{\n( " + n + " -" + n +
           " 0.5 ) ( 1 2 3 ) ( 4 5 6 ) T" + n + " " + n + " 1 " + std::to_string(i % 8) +
           "\n}\n}\n";
    // The angle and two scales for flags 0 to 7. An odd value gives 90, an even one 0. With an
    // even value, 2 makes the first scale negative and 4 the second; with an odd one, 2 makes the
    // second negative, and the first is -1 unless 4 is set. So 1 gives 90 -1 1 and 7 gives 90 1
    // -1.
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
         Heading("a.map") + "40000 entities\n",
         0,
         {{"a.map", converted}, {"a.old", map}}});

  // A fatal error after more than a buffer of output: the temporary file holds all of it.
  const std::string broken = map + "{\n\"k\"\n}\n";
  Check({"a fatal error after a large map",
         {{"a.map", broken}},
         {"a.map"},
         Heading("a.map") + kError + "Line " + std::to_string(40000 * 6 + 2) + " is incomplete\n",
         1,
         {{"a.map", broken}, {"a.tmp", converted + "{\r\n"}}});

  // 100000 entities need six columns for the count.
  const std::string many = BigMap(100000, &converted);
  Check({"six digits",
         {{"a.map", many}},
         {"a.map"},
         Heading("a.map") + "100000 entities\n",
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
      EXPECT_EQ(run.out, kBanner + Heading("lf.map") + "80000 entities\n" + Heading("cr.map") +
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
           Heading("a.map") + "    2 entities\n" + Heading("b.map") + "    2 entities\n",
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
         Heading("a.map") + "    1 entities\n",
         0,
         {{"a.map", converted}, {"a.old", map}}});
  Check({"-k keeps it",
         {{"a.map", map}},
         {"-k", "a.map"},
         Heading("a.map") + "    1 entities\n",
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
           Heading("a.map") + "a.map is already converted\n" + Heading("b.map") +
               "b.map is already converted\n" + Heading("c.map") +
               "c.map is in the bracketed-axes form; nothing to convert\n" + Heading("d.map") +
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
         Heading("a.map") + kError + "ParseEntity: { not found\n",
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
    Check(
        {"a second run",
         {{"a.map", kept}, {"a.old", map}, {"b.map", kSmallMap}},
         args,
         Heading("a.map") + "a.map is already converted\n" + Heading("b.map") + "    1 entities\n",
         0,
         {{"a.map", kept},
          {"a.old", map},
          {"b.map", again.empty() ? kSmallConverted : keptMap},
          {"b.old", kSmallMap}}});
  }
}

// -k and -b, apart and together, accept, refuse and report exactly what the default conversion
// does, the dry run too; only what the maps and temporary files hold differs.
TEST(EndToEnd, KeepLayoutSaysWhatTheDefaultSays) {
  const std::string face = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 1";
  const Files before = {
      {"a.map", kSmallMap},
      {"b.map", kSmallConverted},
      {"c.map", "{\n{\n( 0 0 0 ) ( 1 0 0 ) 0 1 0 ) W 0 0 0\n}\n}\n"},
      {"d.map", kSmallMap},
      {"d.txt", kSmallMap},
      {"e.map", "{\r\n{\r\n" + face + "\r\n}\r\n}\r\n" + std::string("\0junk", 5)},
      {"f.map", "{\n{\n" + face + "\n}\n}\n{\n\"k\" \"" + std::string(128, 'x') + "\"\n}\n"},
      {"g.map", kSmallMap}};
  const std::vector<std::string> maps = {"a.map", "b.map", "c.map", "d.map",
                                         "d.txt", "e.map", "f.map", "g.map"};
  // The default, -k, -b and -k -b.
  const std::vector<std::vector<std::string>> modes = {{}, {"-k"}, {"-b"}, {"-k", "--bracketed"}};
  for (const char* dry : {"", "-n"}) {
    RunResult runs[4];
    Files after[4];
    for (std::size_t mode = 0; mode < modes.size(); ++mode) {
      ScratchDir dir;
      Lay(dir.path(), before);
      std::vector<std::string> args = {"-j8"};
      if (*dry != 0) args.push_back(dry);
      args.insert(args.end(), modes[mode].begin(), modes[mode].end());
      args.insert(args.end(), maps.begin(), maps.end());
      runs[mode] = RunKorvel(dir.path(), args);
      after[mode] = Snapshot(dir.path());
    }
    for (std::size_t mode = 0; mode < modes.size(); ++mode) {
      EXPECT_EQ(runs[mode].out, runs[0].out) << dry << " " << mode;
      EXPECT_EQ(runs[mode].status, 1) << dry << " " << mode;
      if (*dry != 0) {
        EXPECT_EQ(after[mode], before) << mode;
      }
    }
    if (*dry != 0) {
      EXPECT_EQ(runs[0].out, kBanner + Heading("a.map") + "    1 entities\n" + Heading("b.map") +
                                 "b.map is already converted\n" + Heading("c.map") +
                                 "Error parsing c.map\n" + Heading("d.map") + "    1 entities\n" +
                                 Heading("d.txt") +
                                 "Refusing d.txt: d.old holds the previous version of d.map\n" +
                                 Heading("e.map") +
                                 "Refusing e.map: it holds a NUL byte at offset 54, and the text "
                                 "after it would be lost\n" +
                                 Heading("f.map") + kError + "Token too large on line 7\n");
      continue;
    }
    // The same names, and the same previous versions beside the maps.
    for (std::size_t mode = 1; mode < modes.size(); ++mode) {
      ASSERT_EQ(after[mode].size(), after[0].size()) << mode;
      for (const auto& [name, bytes] : after[0]) {
        ASSERT_EQ(after[mode].count(name), 1u) << name << " " << mode;
        if (name.ends_with(".old") || (before.count(name) != 0 && before.at(name) == bytes)) {
          EXPECT_EQ(after[mode].at(name), bytes) << name << " " << mode;
        }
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

// A map converted with -b, with or without -k, is in the bracketed-axes form after, with one
// "mapversion" "220" in its world; a second run leaves it alone.
TEST(EndToEnd, BracketedRoundTrip) {
  const std::string map =
      "// a room\n{\n\"classname\" \"worldspawn\"\n\"mapversion\" \"100\"\n{\n"
      "( 0 0 0 ) ( 0 64 0 ) ( 64 0 0 ) BRICK_3 16 -8 3\n"
      "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) BRICK_3 0.5 -0 6 // top\n}\n}\n"
      "{\n\"classname\" \"light\"\n}\n";
  for (const char* keep : {"-j1", "-k"}) {
    ScratchDir dir;
    WriteFile(dir / "a.map", map);
    const RunResult first = RunKorvel(dir.path(), {"-q", "-b", keep, "a.map"});
    EXPECT_EQ(first.out, "") << keep;
    EXPECT_EQ(first.status, 0) << keep;
    const std::string converted = ReadFile(dir / "a.map");
    EXPECT_EQ(ReadFile(dir / "a.old"), map);
    std::size_t pairs = 0;
    for (std::size_t at = 0; (at = converted.find("mapversion", at)) != std::string::npos; ++at) {
      ++pairs;
    }
    EXPECT_EQ(pairs, 1u) << converted;
    EXPECT_NE(converted.find("\"mapversion\" \"220\""), std::string::npos) << converted;
    EXPECT_NE(converted.find("BRICK_3 [ 0 1 0 16 ] [ 1 0 0 -8 ] 90 -1 -1"), std::string::npos)
        << converted;
    for (const char* again : {"-b", "-j1"}) {
      const RunResult second = RunKorvel(dir.path(), {again, keep, "a.map"});
      EXPECT_EQ(second.out, kBanner + Heading("a.map") +
                                "a.map is in the bracketed-axes form; nothing to convert\n")
          << keep << " " << again;
      EXPECT_EQ(second.status, 0);
      EXPECT_EQ(RunKorvel(dir.path(), {"-l", "-b", keep, "a.map"}).status, 0);
    }
    EXPECT_EQ(ReadFile(dir / "a.map"), converted);
    EXPECT_EQ(ReadFile(dir / "a.old"), map);
  }
}

}  // namespace
}  // namespace korvel::test
