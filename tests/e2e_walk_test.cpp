// Runs of the built korvel over folders: -r's walk, --check, -q and -l, dry runs set beside the
// real run, links between maps, and second runs over what a first run left.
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
                     {"maps/e1.map", kSmallMap},
                     {"maps/dm", kDir},
                     {"maps/dm/DM1.MAP", kSmallMap},
                     {"maps/dm/axes.map", kBracketed},
                     {"maps/dm-x.map", kSmallConverted},
                     {"maps/models", kDir},
                     {"maps/models/both.Map", kBothNew},
                     {"maps/models/notes.txt", "not a map"},
                     {"maps/models/e1.map", "-> ../e1.map"},
                     {"maps/link", "-> dm"},
                     {"maps/ep.map", kDir},
                     {"maps/ep.map/e2.map", kSmallMap}};

// What the tree's maps print in a run, in the order the walk takes them.
const std::string kTreeRun =
    Heading("maps/dm-x.map") + "maps/dm-x.map is already converted\n" + Heading("maps/dm/DM1.MAP") +
    "    1 entities\n" + Heading("maps/dm/axes.map") +
    "maps/dm/axes.map is in the bracketed-axes form; nothing to convert\n" +
    Heading("maps/e1.map") + "    1 entities\n" + Heading("maps/ep.map/e2.map") +
    "    1 entities\n" + Heading("maps/models/both.Map") +
    "maps/models/both.Map is already converted\n";

Files With(Files files, const Files& changes) {
  for (const auto& [name, bytes] : changes) files[name] = bytes;
  return files;
}

// -r walks the tree in byte order of the paths; --check answers with its status; -q prints only
// what did not go well. Every case runs with -j1 and -j8.
TEST(EndToEnd, RecursiveCheckAndQuiet) {
  const Files converted = With(kTree, {{"maps/e1.map", kSmallConverted},
                                       {"maps/e1.old", kSmallMap},
                                       {"maps/dm/DM1.MAP", kSmallConverted},
                                       {"maps/dm/DM1.old", kSmallMap},
                                       {"maps/ep.map/e2.map", kSmallConverted},
                                       {"maps/ep.map/e2.old", kSmallMap}});
  const Files done = {{"maps", kDir},
                      {"maps/a.map", kSmallConverted},
                      {"maps/sub", kDir},
                      {"maps/sub/b.map", kBracketed},
                      {"maps/sub/c.txt", kSmallMap}};
  const Files failing = With(done, {{"maps/sub/bad.map", kBroken}});
  const Files fatal = With(done, {{"maps/sub/big.map", "{\n\"k\" \"" + std::string(200, 'v') +
                                                           "\"\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 "
                                                           ") W 0 0 1\n}\n}\n"}});
  const Files oneOld = With(done, {{"maps/sub/old.map", kSmallMap}});
  const std::string doneRun = Heading("maps/a.map") + "maps/a.map is already converted\n" +
                              Heading("maps/sub/b.map") +
                              "maps/sub/b.map is in the bracketed-axes form; nothing to convert\n";
  const std::string badBlock = Heading("maps/sub/bad.map") + "Error parsing maps/sub/bad.map\n";
  const std::string fatalBlock =
      Heading("maps/sub/big.map") + kError + "Token too large on line 2\n";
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
       kBanner + Heading("maps/models/both.Map") + "maps/models/both.Map is already converted\n" +
           Heading("maps/dm/DM1.MAP") + "    1 entities\n" + Heading("maps/dm/axes.map") +
           "maps/dm/axes.map is in the bracketed-axes form; nothing to convert\n",
       0,
       With(kTree, {{"maps/dm/DM1.MAP", kSmallConverted}, {"maps/dm/DM1.old", kSmallMap}})},
      {"a folder named through a symbolic link is walked at the link's name",
       kTree,
       {"-r", "maps/link"},
       kBanner + Heading("maps/link/DM1.MAP") + "    1 entities\n" + Heading("maps/link/axes.map") +
           "maps/link/axes.map is in the bracketed-axes form; nothing to convert\n",
       0,
       With(kTree, {{"maps/dm/DM1.MAP", kSmallConverted}, {"maps/dm/DM1.old", kSmallMap}})},
      {"a folder without maps: nothing to do",
       {{"empty", kDir}},
       {"-r", "empty"},
       kBanner,
       0,
       {{"empty", kDir}}},
      {"without -r a folder is a fatal error",
       kTree,
       {"maps"},
       kBanner + Heading("maps") + kError + "maps is not a regular file\n",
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
       Heading("maps/dm/DM1.MAP") + "    1 entities\n" + Heading("maps/e1.map") +
           "    1 entities\n" + Heading("maps/ep.map/e2.map") + "    1 entities\n",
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
       With(failing, {{"maps/sub/old.map", kSmallMap}}),
       {"-q", "-r", "maps"},
       badBlock,
       1,
       With(failing, {{"maps/sub/old.map", kSmallConverted},
                      {"maps/sub/old.old", kSmallMap},
                      {"maps/sub/bad.tmp", "{\r\n{\r\n"}})},
      {"-q: a fatal error",
       With(fatal, {{"maps/sub/old.map", kSmallMap}}),
       {"-q", "-r", "maps"},
       fatalBlock,
       1,
       With(fatal, {{"maps/sub/old.map", kSmallMap}, {"maps/sub/big.tmp", "{\r\n"}})},
      {"-q: a refusal",
       With(oneOld, {{"maps/sub/old.txt", kSmallMap}}),
       {"-q", "maps/sub/old.map", "maps/sub/old.txt"},
       Heading("maps/sub/old.txt") +
           "Refusing maps/sub/old.txt: maps/sub/old.old holds the previous version of "
           "maps/sub/old.map\n",
       1,
       With(oneOld, {{"maps/sub/old.map", kSmallConverted},
                     {"maps/sub/old.old", kSmallMap},
                     {"maps/sub/old.txt", kSmallMap}})},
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
      ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), c.before));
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
                      {"maps/a.map", kSmallConverted},
                      {"maps/sub", kDir},
                      {"maps/sub/b.map", kBracketed}};
  const Files failing = With(kTree, {{"maps/dm/bad.map", kBroken}});
  const Files oneOld =
      With(done, {{"maps/sub/old.map", kSmallMap}, {"maps/sub/old.txt", kSmallMap}});
  const Files fatal =
      With(done, {{"maps/a0.map", kSmallMap},
                  {"maps/sub/big.map", "{\n\"k\" \"" + std::string(200, 'v') +
                                           "\"\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) W 0 0 1\n}\n}\n"},
                  {"maps/sub/c.map", kSmallMap}});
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
      ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), c.before));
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
    ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), kTree));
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
    ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), {{"maps", kDir},
                                             {"maps/a.map", kSmallMap},
                                             {"maps/locked", kDir},
                                             {"maps/locked/b.map", kSmallMap},
                                             {"maps/z", kDir},
                                             {"maps/z/c.map", kSmallMap}}));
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
      Heading("maps/a.map") + "    1 entities\n" + Heading("maps/z/c.map") + "    1 entities\n";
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
    EXPECT_EQ(ReadFile(dir / "maps/z/c.map"), kSmallConverted) << jobs;
    EXPECT_EQ(ReadFile(dir / "maps/z/c.old"), kSmallMap) << jobs;
    EXPECT_EQ(ReadFile(dir / "maps/locked/b.map"), kSmallMap) << jobs;
  }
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
    ASSERT_EQ(::write(fd, kSmallMap.data(), kSmallMap.size()),
              static_cast<ssize_t>(kSmallMap.size()));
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
      EXPECT_EQ(ReadFile(dir / "maps/folder00000000000001/m1.map"), kSmallConverted);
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
      Lay(dir.path(), before);
      std::vector<std::string> args = {jobs, "e.map", "l.map", "m.map", "n.map"};
      if (keep) args.push_back("-k");
      // The dry run and --check tell the refusals as the real run does, and change nothing.
      std::vector<std::string> dry = args, check = args;
      dry.push_back("-n");
      check.push_back("--check");
      const std::string firstRun = Heading("e.map") + "e.map is already converted\n" +
                                   Heading("l.map") + refusal("l.map", 12) + Heading("m.map") +
                                   "    2 entities\n" + Heading("n.map") + refusal("n.map", 0);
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
      EXPECT_EQ(run.out, kBanner + Heading("e.map") + "e.map is already converted\n" +
                             Heading("l.map") + refusal("l.map", 12) + Heading("m.map") +
                             "m.map is already converted\n" + Heading("n.map") +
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
  const Files before = {{"a.map", kSmallMap},
                        {"b.map", kSmallConverted},
                        {"b.tmp", "stale"},
                        {"c.map", malformed},
                        {"d.map", kSmallMap},
                        {"d.txt", kSmallMap},
                        {"e.map", kSmallMap},
                        {"e.old", kDir},
                        {"e.old/keep", "x"},
                        {"x.old", kSmallMap},
                        {"sub", kDir},
                        {"sub/h.map", kSmallMap},
                        {"sub/h.txt", kSmallMap},
                        {"h.txt", kSmallMap},
                        {"f.map", kSmallMap},
                        {"f.tmp", kDir},
                        {"g.map", kSmallMap}};
  const std::vector<std::string> args = {"a.map",   "b.map", "c.map", "d.map",     "d.txt",
                                         "./a.map", "e.map", "x.old", "sub/h.map", "sub/./h.txt",
                                         "h.txt",   "f.map", "g.map"};
  const std::string expected =
      kBanner + Heading("a.map") + "    1 entities\n" + Heading("b.map") +
      "b.map is already converted\n" + Heading("c.map") + "Error parsing c.map\n" +
      Heading("d.map") + "    1 entities\n" + Heading("d.txt") +
      "Refusing d.txt: d.old holds the previous version of d.map\n" + Heading("./a.map") +
      "Refusing ./a.map: ./a.old holds the previous version of a.map\n" + Heading("e.map") +
      "    1 entities\nCouldn't replace e.map: the converted map stays in e.tmp\n" +
      Heading("x.old") + "Refusing x.old: it has the name of its own backup or temporary file\n" +
      Heading("sub/h.map") + "    1 entities\n" + Heading("sub/./h.txt") +
      "Refusing sub/./h.txt: sub/./h.old holds the previous version of sub/h.map\n" +
      Heading("h.txt") + "    1 entities\n" + Heading("f.map") + kError +
      "Couldn't write to f.tmp\n";
  for (const char* dry : {"-n", "--dry-run"}) {
    ScratchDir dir;
    Lay(dir.path(), before);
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
    EXPECT_EQ(ReadFile(dir / "a.map"), kSmallConverted);
    EXPECT_EQ(ReadFile(dir / "e.tmp"), kSmallConverted);
  }

  // A dry run over maps that all convert ends with status 0, as the real one.
  ScratchDir dir;
  Lay(dir.path(), {{"a.map", kSmallMap}, {"b.map", kSmallConverted}});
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
       {{"a.map", kSmallMap}, {"y.map", "-> a.map"}, {"x.map", "-> y.map"}},
       {"a.map", "x.map"},
       Heading("a.map") + "    1 entities\n" + Heading("x.map") + "x.map is already converted\n",
       0},
      {"a link to a folder at the temporary name",
       {{"dir", kDir}, {"a.map", kSmallMap}, {"a.tmp", "-> dir"}},
       {"a.map"},
       Heading("a.map") + "    1 entities\n",
       0},
      {"a link to a folder at the backup name",
       {{"dir", kDir}, {"a.map", kSmallMap}, {"a.old", "-> dir"}},
       {"a.map"},
       Heading("a.map") + "    1 entities\n",
       0},
      {"a chain of links to the backup the run makes",
       {{"a.map", kSmallMap}, {"y.lnk", "-> a.old"}, {"x.map", "-> y.lnk"}, {"z.map", kSmallMap}},
       {"a.map", "x.map", "z.map"},
       Heading("a.map") + "    1 entities\n" + Heading("x.map") +
           "Refusing x.map: it leads to a.old, the previous version of a.map\n" + Heading("z.map") +
           "    1 entities\n",
       1},
      {"a chain of links to the temporary file a map leaves",
       {{"a.map", malformed}, {"y.lnk", "-> a.tmp"}, {"x.map", "-> y.lnk"}, {"z.map", kSmallMap}},
       {"a.map", "x.map", "z.map"},
       Heading("a.map") + "Error parsing a.map\n" + Heading("x.map") +
           "Refusing x.map: it leads to a.tmp, the temporary file of a.map\n" + Heading("z.map") +
           "    1 entities\n",
       1},
  };
  for (const Layout& layout : layouts) {
    for (const char* jobs : {"-j1", "-j8"}) {
      ScratchDir dir;
      ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), layout.files));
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

}  // namespace
}  // namespace korvel::test
