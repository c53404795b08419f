// What a power cut can leave of a map, under the weakest model POSIX allows (see crash_model.h):
// a name change persists only once its directory is fsynced after it, each independently of the
// others until then, and a file's bytes only once the file is fsynced after its last write. Every
// state a cut after every step can leave must keep the map: its name holds the original or the
// whole conversion, and the original is at the map's name or the backup's.
//
// The checker is first run on orders of calls written out by hand, the faulty ones to be found
// and the sound ones to pass; then on the calls of real runs of korvel, recorded by strace.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/crash_model.h"
#include "tests/support/fault.h"
#include "tests/support/support.h"

namespace korvel::test {
namespace {

// `bytes` as strace quotes a buffer.
std::string Quoted(const std::string& bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '"' || c == '\\') {
      out += std::string("\\") + c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The stale temporary file replaced by the conversion, synced or not.
std::string WriteTheConversion(bool sync) {
  std::string size = std::to_string(kConverted.size());
  return "unlink(\"a.tmp\") = 0\n"
         "openat(AT_FDCWD, \"a.tmp\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0666) = 3\n"
         "write(3, " +
         Quoted(kConverted) + ", " + size + ") = " + size + "\n" + (sync ? "fsync(3) = 0\n" : "") +
         "close(3) = 0\n";
}

const std::string kSyncDirectory =
    "openat(AT_FDCWD, \".\", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 3\nfsync(3) = 0\nclose(3) = 0\n";
const std::string kNoReplaceRefused =
    "renameat2(AT_FDCWD, \"a.map\", AT_FDCWD, \"a.old\", RENAME_NOREPLACE) = -1 EINVAL (Invalid "
    "argument) (INJECTED)\n";

// A conversion made ahead into a nameless file, put on the disk with one flush of its file system
// before (`flushFirst`) or after its name changes.
std::string ConvertedAhead(bool flushFirst) {
  const std::string size = std::to_string(kConverted.size());
  const std::string flush = "43  syncfs(3) = 0\n";
  const std::string directorySync =
      "openat(AT_FDCWD, \".\", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 5\nfsync(5) = 0\nclose(5) = 0\n";
  return "42  openat(AT_FDCWD, \".\", O_WRONLY|O_CLOEXEC|O_TMPFILE, 0600) = 3\n42  write(3, " +
         Quoted(kConverted) + ", " + size + ") = " + size + "\n" + (flushFirst ? flush : "") +
         "41  unlink(\"a.tmp\") = 0\n"
         "41  linkat(AT_FDCWD, \"/proc/self/fd/3\", AT_FDCWD, \"a.tmp\", AT_SYMLINK_FOLLOW) = 0\n"
         "41  unlink(\"a.old\") = 0\n41  link(\"a.map\", \"a.old\") = 0\n" +
         directorySync + "41  rename(\"a.tmp\", \"a.map\") = 0\n" + (flushFirst ? "" : flush) +
         directorySync;
}

struct Order {
  const char* name;
  std::string trace;
  CrashPromise promise;
  bool sound;  // whether every cut keeps the map
};

void PrintTo(const Order& order, std::ostream* out) { *out << order.name; }

std::vector<Order> Orders() {
  const CrashPromise strict = CrashPromise::kNameNeverEmpty;
  const CrashPromise moves = CrashPromise::kNameEmptyBetweenMoves;
  const std::string noLink =
      "link(\"a.map\", \"a.old\") = -1 EPERM (Operation not permitted) "
      "(INJECTED)\n";
  return {
      // The two moves with no fsync at all: the map's name can end up with an empty file.
      {"TwoMovesWithoutAnySync",
       WriteTheConversion(false) + "unlink(\"a.old\") = 0\nrename(\"a.map\", \"a.old\") = 0\n"
                                   "rename(\"a.tmp\", \"a.map\") = 0\n",
       moves, false},
      // The second move can persist without the first, which loses the original.
      {"TwoMovesWithOnlyTheConversionSynced",
       WriteTheConversion(true) +
           "unlink(\"a.old\") = 0\nrename(\"a.map\", \"a.old\") = 0\n"
           "rename(\"a.tmp\", \"a.map\") = 0\n" +
           kSyncDirectory,
       moves, false},
      // The rename can persist without the link made just before it.
      {"LinkAndRenameUnderOneDirectorySync",
       WriteTheConversion(true) +
           "unlink(\"a.old\") = 0\nlink(\"a.map\", \"a.old\") = 0\n"
           "rename(\"a.tmp\", \"a.map\") = 0\n" +
           kSyncDirectory,
       strict, false},
      {"LinkSyncedButTheConversionNot",
       WriteTheConversion(false) + "unlink(\"a.old\") = 0\nlink(\"a.map\", \"a.old\") = 0\n" +
           kSyncDirectory + "rename(\"a.tmp\", \"a.map\") = 0\n" + kSyncDirectory,
       strict, false},
      // As strace -f -y shows it, with a lock, a look, a failed rename and a call split in two
      // among the calls, none of which changes anything.
      {"LinkSyncedBeforeTheRename",
       "41  flock(3</maps/a.map>, LOCK_EX) = 0\n"
       "41  unlink(\"a.tmp\") = 0\n"
       "41  openat(AT_FDCWD</maps>, \"a.tmp\", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = "
       "4</maps/a.tmp>\n"
       "41  fstat(4</maps/a.tmp>, {st_mode=S_IFREG|0644, st_size=0, ...}) = 0\n"
       "41  write(4</maps/a.tmp>, " +
           Quoted(kConverted) + ", " + std::to_string(kConverted.size()) + " <unfinished ...>\n" +
           "42  +++ exited with 0 +++\n"
           "41  <... write resumed>) = " +
           std::to_string(kConverted.size()) +
           "\n"
           "41  fsync(4</maps/a.tmp>) = 0\n"
           "41  close(4</maps/a.tmp>) = 0\n"
           "41  rename(\"a.tmp\", \"a.map\") = -1 EPERM (Operation not permitted) (INJECTED)\n"
           "41  unlink(\"/maps/a.old\") = 0\n"
           "41  linkat(AT_FDCWD</maps>, \"a.map\", AT_FDCWD</maps>, \"a.old\", 0) = 0\n"
           "41  openat(AT_FDCWD</maps>, \".\", O_RDONLY|O_DIRECTORY) = 5</maps>\n"
           "41  fsync(5</maps>) = 0\n"
           "41  renameat(5</maps>, \"a.tmp\", 5</maps>, \"a.map\") = 0\n"
           "41  fsync(5</maps>) = 0\n"
           "41  close(5</maps>) = 0\n",
       strict, true},
      {"NoReplaceMovesEachSynced",
       WriteTheConversion(true) + "unlink(\"a.old\") = 0\n" + noLink +
           "renameat2(AT_FDCWD, \"a.map\", AT_FDCWD, \"a.old\", RENAME_NOREPLACE) = 0\n" +
           kSyncDirectory +
           "renameat2(AT_FDCWD, \"a.tmp\", AT_FDCWD, \"a.map\", RENAME_NOREPLACE) = 0\n" +
           kSyncDirectory,
       moves, true},
      // The same moves leave the map's name empty for a while, which the stricter promise refuses.
      {"NoReplaceMovesUnderTheStrictPromise",
       WriteTheConversion(true) + "unlink(\"a.old\") = 0\n" +
           "renameat2(AT_FDCWD, \"a.map\", AT_FDCWD, \"a.old\", RENAME_NOREPLACE) = 0\n" +
           kSyncDirectory +
           "renameat2(AT_FDCWD, \"a.tmp\", AT_FDCWD, \"a.map\", RENAME_NOREPLACE) = 0\n" +
           kSyncDirectory,
       strict, false},
      {"LinkThenUnlinkMovesEachSynced",
       WriteTheConversion(true) + "unlink(\"a.old\") = 0\n" + noLink + kNoReplaceRefused +
           "link(\"a.map\", \"a.old\") = 0\n" + kSyncDirectory + "unlink(\"a.map\") = 0\n" +
           kSyncDirectory + "link(\"a.tmp\", \"a.map\") = 0\n" + kSyncDirectory +
           "unlink(\"a.tmp\") = 0\n" + kSyncDirectory,
       moves, true},
      // The unlink of the map can persist without the link that gave the original its backup.
      {"LinkThenUnlinkWithoutASyncBetween",
       WriteTheConversion(true) + "unlink(\"a.old\") = 0\n" + "link(\"a.map\", \"a.old\") = 0\n" +
           "unlink(\"a.map\") = 0\n" + kSyncDirectory + "link(\"a.tmp\", \"a.map\") = 0\n" +
           kSyncDirectory + "unlink(\"a.tmp\") = 0\n" + kSyncDirectory,
       moves, false},
      {"LookThenRenameEachSynced",
       WriteTheConversion(true) + "unlink(\"a.old\") = 0\n" + noLink + kNoReplaceRefused + noLink +
           "rename(\"a.map\", \"a.old\") = 0\n" + kSyncDirectory +
           "rename(\"a.tmp\", \"a.map\") = 0\n" + kSyncDirectory,
       moves, true},
      // A sync counts only for what was done before it began: another thread's link made while
      // the directory's sync runs may not be on the disk when the sync returns.
      {"DirectorySyncBegunBeforeTheLink",
       WriteTheConversion(true) +
           "unlink(\"a.old\") = 0\n"
           "openat(AT_FDCWD, \".\", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 5\n"
           "42  fsync(5 <unfinished ...>\n"
           "41  link(\"a.map\", \"a.old\") = 0\n"
           "42  <... fsync resumed>) = 0\n"
           "41  rename(\"a.tmp\", \"a.map\") = 0\n" +
           kSyncDirectory,
       strict, false},
      {"DirectorySyncBegunAfterTheLink",
       WriteTheConversion(true) +
           "unlink(\"a.old\") = 0\n"
           "41  link(\"a.map\", \"a.old\") = 0\n"
           "openat(AT_FDCWD, \".\", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 5\n"
           "42  fsync(5 <unfinished ...>\n"
           "41  flock(4, LOCK_EX) = 0\n"
           "42  <... fsync resumed>) = 0\n"
           "41  rename(\"a.tmp\", \"a.map\") = 0\n" +
           kSyncDirectory,
       strict, true},
      // The same for a file: bytes written while its sync runs are not on the disk by it.
      {"FileSyncOvertakenByAWrite",
       "unlink(\"a.tmp\") = 0\n"
       "openat(AT_FDCWD, \"a.tmp\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0666) = 3\n"
       "write(3, " +
           Quoted(kConverted.substr(0, 5)) +
           ", 5) = 5\n42  fsync(3 <unfinished ...>\n41  write(3, " + Quoted(kConverted.substr(5)) +
           ", " + std::to_string(kConverted.size() - 5) +
           ") = " + std::to_string(kConverted.size() - 5) +
           "\n42  <... fsync resumed>) = 0\nclose(3) = 0\nunlink(\"a.old\") = 0\n"
           "link(\"a.map\", \"a.old\") = 0\n" +
           kSyncDirectory + "rename(\"a.tmp\", \"a.map\") = 0\n" + kSyncDirectory,
       strict, false},
      // A conversion made ahead into a nameless file, flushed with the file system's other files
      // before it takes a name; the flush after the move leaves the map's name on unsynced data.
      {"NamelessFileFlushedWithItsFileSystemFirst", ConvertedAhead(true), strict, true},
      {"NamelessFileFlushedAfterTheMove", ConvertedAhead(false), strict, false},
      // A sync of the whole file system counts for every directory.
      {"LinkMadeDurableBySync",
       WriteTheConversion(true) + "link(\"a.map\", \"a.old\") = -1 EEXIST (File exists)\n" +
           "unlink(\"a.old\") = 0\nlink(\"a.map\", \"a.old\") = 0\nsync() = 0\n" +
           "rename(\"a.tmp\", \"a.map\") = 0\n",
       strict, true},
  };
}

class CrashChecker : public testing::TestWithParam<Order> {};

TEST_P(CrashChecker, FindsALostMapInFaultyOrdersOnly) {
  const Order& order = GetParam();
  Files before = {{"a.map", kMap}, {"a.old", kPrevious}, {"a.tmp", kStale}};
  CrashModel model = ReplayTrace(before, order.trace, "/maps");
  ASSERT_EQ(model.problems, std::vector<std::string>{});
  // Without a cut, every order ends with the conversion at the map and the original as backup.
  Files after = FinalFiles(model);
  EXPECT_EQ(after, (Files{{"a.map", kConverted}, {"a.old", kMap}}));
  CrashCheck check =
      CheckEveryPowerCut(model, {{"a.map", "a.old", "a.tmp", kMap, kConverted}}, order.promise);
  if (order.sound) {
    EXPECT_EQ(check.violation, "");
    EXPECT_EQ(check.cuts, static_cast<int>(model.steps.size()) + 1);
    EXPECT_GT(check.states, check.cuts) << "no cut left a change unsynced";
  } else {
    EXPECT_NE(check.violation, "") << "no cut of this order was found to lose the map";
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, CrashChecker, testing::ValuesIn(Orders()), ByName());

// The report says where the cut fell, which unsynced changes made it to the disk and what each
// name then holds.
TEST(CrashCheckerReport, NamesTheCutTheChangesThatPersistedAndWhatEachNameHolds) {
  Files before = {{"a.map", kMap}, {"a.old", kPrevious}, {"a.tmp", kStale}};
  CrashModel model = ReplayTrace(before,
                                 WriteTheConversion(true) +
                                     "unlink(\"a.old\") = 0\nlink(\"a.map\", \"a.old\") = 0\n"
                                     "rename(\"a.tmp\", \"a.map\") = 0\n" +
                                     kSyncDirectory,
                                 "/maps");
  CrashCheck check = CheckEveryPowerCut(model, {{"a.map", "a.old", "a.tmp", kMap, kConverted}},
                                        CrashPromise::kNameNeverEmpty);
  EXPECT_EQ(check.violation,
            "power cut after step 7 of 9 (rename a.tmp a.map [a.map set]):\n"
            "  not yet synced but on the disk: rename a.tmp a.map [a.map set]\n"
            "  not yet synced and lost: unlink a.tmp; create a.tmp; unlink a.old; link a.map "
            "a.old\n"
            "  a.map: the conversion; a.old: what a.old held before; a.tmp: what a.tmp held "
            "before\n"
            "  so the original is at neither a.map nor a.old");
}

// A file's bytes count once it is synced after its last write, and only the sync of a name's own
// directory makes a change of that name durable.
TEST(CrashCheckerReport, CountsOnlySyncsOfTheRightFileAndDirectory) {
  Files before = {{"maps", "<dir>"}, {"maps/a.map", kMap}};
  const std::string size = std::to_string(kConverted.size());
  const std::string start =
      "openat(AT_FDCWD, \"maps/a.tmp\", O_WRONLY|O_CREAT|O_EXCL, 0666) = 3\n"
      "write(3, " +
      Quoted(kConverted) + ", " + size + ") = " + size + "\nfsync(3) = 0\n";
  const std::string end =
      "close(3) = 0\nlink(\"maps/a.map\", \"maps/a.old\") = 0\n"
      "openat(AT_FDCWD, \"DIR\", O_RDONLY|O_DIRECTORY) = 4\nfsync(4) = 0\n"
      "rename(\"maps/a.tmp\", \"maps/a.map\") = 0\nopenat(AT_FDCWD, \"maps\", O_RDONLY) = 5\n"
      "fsync(5) = 0\n";
  struct Case {
    const char* what;
    std::string trace;
    std::string held;  // what the first state that loses the map shows, empty when none does
    std::string broken;
  } cases[] = {
      {"sound", start + std::string(end).replace(end.find("DIR"), 3, "maps"), "", ""},
      {"the parent synced in place of the map's directory",
       start + std::string(end).replace(end.find("DIR"), 3, "."),
       "maps/a.map: the conversion; maps/a.old: nothing; maps/a.tmp: nothing",
       "so the original is at neither maps/a.map nor maps/a.old"},
      {"a write after the sync",
       start + "write(3, \"\\r\\n\", 2) = 2\n" +
           std::string(end).replace(end.find("DIR"), 3, "maps"),
       "maps/a.map: unsynced data", "so maps/a.map holds neither version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CrashModel model = ReplayTrace(before, c.trace, "/home/someone");
    ASSERT_EQ(model.problems, std::vector<std::string>{});
    CrashCheck check =
        CheckEveryPowerCut(model, {{"maps/a.map", "maps/a.old", "maps/a.tmp", kMap, kConverted}},
                           CrashPromise::kNameNeverEmpty);
    if (c.broken.empty()) {
      EXPECT_EQ(check.violation, "");
    } else {
      EXPECT_NE(check.violation.find(c.held), std::string::npos) << check.violation;
      EXPECT_NE(check.violation.find(c.broken), std::string::npos) << check.violation;
    }
  }
}

// Real runs of korvel, recorded by strace with the payloads of its writes.
struct RecordedRun {
  const char* name;
  Files before;
  std::vector<std::string> args;
  std::vector<std::string> strace;  // the tracer's options that make calls fail
  Files after;
  std::vector<MapPromise> maps;
  CrashPromise promise;
  int status = 0;
};

void PrintTo(const RecordedRun& run, std::ostream* out) { *out << run.name; }

// A run on three workers over the maps `stems`, of the two kinds in turn and none with a backup
// yet, beside the folders `folders`.
RecordedRun OnWorkers(const char* name, const std::vector<std::string>& stems,
                      const Files& folders) {
  RecordedRun run{name, folders, {"-j3"}, {}, folders, {}, CrashPromise::kNameNeverEmpty};
  for (std::size_t i = 0; i < stems.size(); ++i) {
    const std::string& original = i % 2 == 0 ? kMap : kOtherMap;
    const std::string& conversion = i % 2 == 0 ? kConverted : kOtherConverted;
    const std::string& stem = stems[i];
    run.before[stem + ".map"] = original;
    run.args.push_back(stem + ".map");
    run.after[stem + ".map"] = conversion;
    run.after[stem + ".old"] = original;
    run.maps.push_back({stem + ".map", stem + ".old", stem + ".tmp", original, conversion});
  }
  return run;
}

std::vector<RecordedRun> Runs() {
  const Files before = {{"a.map", kMap}, {"a.old", kPrevious}, {"a.tmp", kStale}};
  const Files after = {{"a.map", kConverted}, {"a.old", kMap}};
  const std::vector<MapPromise> map = {{"a.map", "a.old", "a.tmp", kMap, kConverted}};
  const std::vector<std::string> noLinks = {"-e", "inject=?link,linkat:error=EPERM"};
  return {
      {"HardLinks", before, {"a.map"}, {}, after, map, CrashPromise::kNameNeverEmpty},
      {"NoHardLinks", before, {"a.map"}, noLinks, after, map, CrashPromise::kNameEmptyBetweenMoves},
      {"HardLinksWithoutNameSwaps",
       before,
       {"a.map"},
       {"-e", "inject=renameat2:error=EINVAL"},
       after,
       map,
       CrashPromise::kNameNeverEmpty},
      {"NoHardLinksOrNoReplaceMoves",
       before,
       {"a.map"},
       {"-e", "inject=?link,linkat:error=EPERM", "-e", "inject=renameat2:error=EINVAL"},
       after,
       map,
       CrashPromise::kNameEmptyBetweenMoves},
      // The disk fails the sync after the backup's link (the first fsync is the converted
      // file's): the map keeps its name, and no cut may lose it.
      {"HardLinksAndADirectorySyncThatFails",
       before,
       {"a.map"},
       {"-e", "inject=fsync:error=EIO:when=2+"},
       {{"a.map", kMap}, {"a.tmp", kConverted}},
       map,
       CrashPromise::kNameNeverEmpty,
       1},
      // Each map's names must be synced in its own directory.
      {"TwoMapsInTwoDirectories",
       {{"a.map", kMap}, {"maps", "<dir>"}, {"maps/b.map", kOtherMap}, {"maps/b.old", kPrevious}},
       {"a.map", "maps/b.map"},
       {},
       {{"a.map", kConverted},
        {"a.old", kMap},
        {"maps", "<dir>"},
        {"maps/b.map", kOtherConverted},
        {"maps/b.old", kOtherMap}},
       {{"a.map", "a.old", "a.tmp", kMap, kConverted},
        {"maps/b.map", "maps/b.old", "maps/b.tmp", kOtherMap, kOtherConverted}},
       CrashPromise::kNameNeverEmpty},
      // Workers convert ahead; each map's last move is put on the disk by the next map's sync in
      // the same directory, or by a sync of its own.
      {"ThreeMapsOnWorkers",
       {{"a.map", kMap}, {"b.map", kOtherMap}, {"b.old", kPrevious}, {"c.map", kMap}},
       {"-j3", "a.map", "b.map", "c.map"},
       {},
       {{"a.map", kConverted},
        {"a.old", kMap},
        {"b.map", kOtherConverted},
        {"b.old", kOtherMap},
        {"c.map", kConverted},
        {"c.old", kMap}},
       {{"a.map", "a.old", "a.tmp", kMap, kConverted},
        {"b.map", "b.old", "b.tmp", kOtherMap, kOtherConverted},
        {"c.map", "c.old", "c.tmp", kMap, kConverted}},
       CrashPromise::kNameNeverEmpty},
      // Maps of two folders on workers: the first folder's last renames are synced on the
      // batch's own thread while the run goes on in the second.
      OnWorkers("MapsOfTwoFoldersOnWorkers", {"a", "b", "maps/c", "maps/d"}, {{"maps", "<dir>"}}),
  };
}

class CrashState : public testing::TestWithParam<RecordedRun> {};

TEST_P(CrashState, EveryPowerCutOfARealRunKeepsTheMap) {
  const RecordedRun& scenario = GetParam();
  if (const std::string why = WhyNoTracing(); !why.empty()) {
    GTEST_SKIP() << "needs strace to record the calls of a run: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls recorded would be those of $KORVEL_WRAPPER too";
  ScratchDir dir, traceDir;
  Lay(dir.path(), scenario.before);
  std::vector<std::string> options = {
      "-y", "-s", "1000000", "-o", traceDir / "trace", "-e",
      // Every call that can change a name or a file's bytes, or make them durable; "?" lets a
      // system without one of them go on.
      "trace=?openat,?openat2,?open,?creat,?unlink,?unlinkat,?rmdir,?link,?linkat,?rename,"
      "?renameat,?renameat2,?symlink,?symlinkat,?mkdir,?mkdirat,?mknod,?mknodat,?write,"
      "?pwrite64,?writev,?pwritev,?pwritev2,?ftruncate,?truncate,?fsync,?fdatasync,?sync,"
      "?syncfs,?close,?dup,?dup2,?dup3,?fcntl"};
  options.insert(options.end(), scenario.strace.begin(), scenario.strace.end());
  RunOptions run;
  run.prefix = StracePrefix(options);
  RunResult result = RunKorvel(dir.path(), scenario.args, run);
  ASSERT_EQ(result.status, scenario.status) << result.out << result.err;
  ASSERT_EQ(Snapshot(dir.path()), scenario.after);

  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  CrashModel model = ReplayTrace(scenario.before, ReadFile(traceDir / "trace"), real);
  ASSERT_EQ(model.problems, std::vector<std::string>{});
  // The replay must have followed the run: it ends where the disk did.
  ASSERT_EQ(FinalFiles(model), scenario.after);
  CrashCheck check = CheckEveryPowerCut(model, scenario.maps, scenario.promise);
  EXPECT_EQ(check.violation, "");
  // And once a run that succeeded has ended, all of it is on the disk.
  if (scenario.status == 0) {
    EXPECT_EQ(NotDurableAtTheEnd(model), std::vector<std::string>{});
  }
  std::printf("%ld states checked at %d cuts\n", check.states, check.cuts);
}

INSTANTIATE_TEST_SUITE_P(RealRuns, CrashState, testing::ValuesIn(Runs()), ByName());

}  // namespace
}  // namespace korvel::test
