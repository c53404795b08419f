// Faults caused for real around single runs: the system calls a run makes and their order, what
// it creates, full disks in a file system of their own, limits on open files, runs without
// standard streams. A map is either untouched at its own name or converted there with its
// previous version at "<stem>.old".
#include "tests/support/fault.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvel::test {
namespace {

// A second run over a converted tree looks at each map's names alike however many folders hold
// maps of the same names: the system calls of the run grow with the maps, not with their square.
TEST(Faults, ASecondRunLooksAtEachMapAloneHoweverManyShareItsName) {
  if (const std::string why = WhyNoTracing(); !why.empty()) {
    GTEST_SKIP() << "needs strace to count system calls: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls counted would be those of $KORVEL_WRAPPER too";
  // The calls of the second -r over `folders` folders of m1.map ... m3.map, once converted.
  const auto secondRunCalls = [](int folders) -> std::size_t {
    ScratchDir dir, traceDir;
    EXPECT_EQ(::mkdir((dir / "maps").c_str(), 0755), 0);
    for (int f = 0; f < folders; ++f) {
      const std::string folder = dir / ("maps/f" + std::to_string(f));
      EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
      for (const char* map : {"/m1.map", "/m2.map", "/m3.map"}) WriteFile(folder + map, kMap);
    }
    EXPECT_EQ(RunKorvel(dir.path(), {"-q", "-j1", "-r", "maps"}).status, 0);
    RunOptions options;
    options.prefix = StracePrefix({});
    const std::string trace = traceDir / "trace";
    *std::find(options.prefix.begin(), options.prefix.end(), "/dev/null") = trace;
    RunResult second = RunKorvel(dir.path(), {"-q", "-j1", "-r", "maps"}, options);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.status, 0);
    const std::string calls = ReadFile(trace);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n'));
  };
  const std::size_t few = secondRunCalls(20);
  const std::size_t twice = secondRunCalls(40);
  // Twice the maps take twice the calls, with room for what varies from run to run; where each
  // map looked at every map of its name, they took 2.7 times as many.
  EXPECT_LT(twice * 4, few * 9) << few << " calls for 60 maps, " << twice << " for 120";
}

// The temporary file is never readable by others, even before it is given the map's access: the
// map may be private.
TEST(Faults, CreatesTheTemporaryFileForItsOwnerAlone) {
  if (const std::string why = WhyNoTracing(); !why.empty()) {
    GTEST_SKIP() << "needs strace to see the file created: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls seen would be those of $KORVEL_WRAPPER too";
  ScratchDir dir, traceDir;
  WriteFile(dir / "a.map", kMap);
  ASSERT_EQ(chmod((dir / "a.map").c_str(), 0600), 0);
  RunOptions options;
  options.prefix = StracePrefix({"-o", traceDir / "trace", "-e", "trace=openat,?open,?creat"});
  RunResult run = RunKorvel(dir.path(), {"a.map"}, options);
  ASSERT_EQ(run.status, 0) << run.out;
  std::string created;
  std::istringstream lines(ReadFile(traceDir / "trace"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"a.tmp\"") != std::string::npos && line.find("O_CREAT") != std::string::npos) {
      created = line;
    }
  }
  ASSERT_NE(created, "") << "a.tmp was not created with O_CREAT";
  EXPECT_NE(created.find(", 0600)"), std::string::npos) << created;
}

// A map already in the new form is only read: nothing is made beside it, so its folder does not
// change (a stale temporary file aside), with one job or several.
TEST(Faults, AnAlreadyConvertedMapLeavesItsFolderUntouched) {
  // As editors write them: comments, CR LF, a quoted texture name, the first face line far in,
  // texture axes in brackets beside a long value.
  const std::string edited =
      "// saved by an editor\r\n{\r\n\"classname\" \"worldspawn\"\r\n{\r\n"
      "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) \"my wall\" 4 8 90 -1 1 // turned\r\n}\r\n}\r\n";
  const std::string farIn = "{\n\"message\" \"" + std::string(6000, 'm') + "\"\n}\n" + kConverted;
  const std::string bracketed =
      "{\n\"wad\" \"" + std::string(300, 'w') +
      "\"\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) W [ 1 0 0 -0 ] [ 0 -1 0 2.5 ] 0 1 1e0\n}\n}\n";
  for (const char* jobs : {"-j1", "-j8"}) {
    SCOPED_TRACE(jobs);
    ScratchDir dir;
    Lay(dir.path(), {{"a.map", edited}, {"a.old", kMap}, {"b.map", farIn}, {"c.map", bracketed}});
    const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.path().c_str(), past, 0), 0);
    RunResult run = RunKorvel(dir.path(), {jobs, "a.map", "b.map", "c.map"});
    EXPECT_EQ(run.out, kBanner + Heading("a.map") + "a.map is already converted\n" +
                           Heading("b.map") + "b.map is already converted\n" + Heading("c.map") +
                           "c.map is in the bracketed-axes form; nothing to convert\n");
    EXPECT_EQ(run.status, 0);
    struct stat after;
    ASSERT_EQ(stat(dir.path().c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, past[1].tv_sec)
        << "something was made or deleted beside the maps";
  }
}

// In a folder no one may change (chattr +i), the dry run stops where the real run stops, and an
// already-converted map is reported as such by both.
TEST(Faults, DryRunAndRealRunAgreeInAnImmutableFolder) {
  if (geteuid() != 0 || !HaveProgram("chattr")) GTEST_SKIP() << "needs root and chattr";
  ScratchDir dir;
  Lay(dir.path(), {{"maps", "<dir>"}, {"maps/a.map", kMap}, {"maps/b.map", kConverted}});
  const std::string maps = dir / "maps";
  if (std::system(("chattr +i '" + maps + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "the file system takes no immutable flag";
  }
  for (const char* run : {"-j1", "-n"}) {
    SCOPED_TRACE(run);
    RunResult converted = RunKorvel(dir.path(), {run, "maps/b.map"});
    EXPECT_EQ(converted.out, kBanner + Heading("maps/b.map") + "maps/b.map is already converted\n");
    EXPECT_EQ(converted.status, 0);
    RunResult old = RunKorvel(dir.path(), {run, "maps/a.map"});
    EXPECT_EQ(old.out, kBanner + Heading("maps/a.map") + Fatal("Couldn't write to maps/a.tmp"));
    EXPECT_EQ(old.status, 1);
  }
  std::system(("chattr -i '" + maps + "'").c_str());
  EXPECT_TRUE(SameFiles(Snapshot(dir.path()),
                        {{"maps", "<dir>"}, {"maps/a.map", kMap}, {"maps/b.map", kConverted}}));
}

// A true "No space left on device" from a tiny file system mounted in a private namespace; the
// directory is copied out before the namespace goes, for the comparison.
TEST(Faults, NoSpaceLeftOnDevice) {
  if (const std::string why = WhyNoPrivateMount(); !why.empty()) {
    GTEST_SKIP() << "needs a small file system in a private mount namespace: " << why;
  }
  ScratchDir dir;
  Lay(dir.path(), {{"before", "<dir>"},
                   {"before/a.map", LargeMap()},
                   {"before/a.old", kPrevious},
                   {"before/a.tmp", kStale},
                   {"disk", "<dir>"},
                   {"after", "<dir>"}});
  // The file system holds the map, its backup and 64 KiB more: the conversion cannot fit.
  const std::string script =
      "mount -t tmpfs -o size=$(( $(du -sk before | cut -f1) + 64 ))k tmpfs disk || exit 99\n"
      "cp -a before/. disk/ && cd disk || exit 99\n"
      "\"$@\"; status=$?\n"
      "cp -a . ../after/ || exit 99\n"
      "exit $status\n";
  RunOptions options;
  options.prefix = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"};
  RunResult run = RunKorvel(dir.path(), {"a.map"}, options);
  if (run.status == 99) GTEST_SKIP() << "cannot mount a file system here: " << run.err;
  EXPECT_EQ(run.out,
            kBanner + Heading("a.map") + Fatal("Couldn't write to a.tmp: No space left on device"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(SameFiles(Snapshot(dir / "after"), {{"a.map", LargeMap()}, {"a.old", kPrevious}}));
}

// The converted map gets the permission bits of the original and, where korvel may set them, its
// owner and group. (The backup is the original itself and keeps them anyway.) Run by root, and by
// an unprivileged owner, whose writes clear set-id bits.
TEST(Faults, ConvertedMapKeepsPermissionsAndOwner) {
  bool root = geteuid() == 0;
  struct Runner {
    const char* who;
    std::vector<std::string> prefix;
    uid_t owner;
    gid_t group;
  };
  std::vector<Runner> runners;
  if (root) {
    runners.push_back({"root", {}, 1234, 2345});
    if (CanRunUnprivileged()) runners.push_back({"the owner", kUnprivilegedPrefix, 65534, 65534});
  } else {
    runners.push_back({"the owner", {}, geteuid(), getegid()});
  }
  for (const Runner& runner : runners) {
    for (unsigned mode : {0600u, 0640u, 0604u, 0755u, 02750u, 04700u}) {
      SCOPED_TRACE(testing::Message() << "mode " << std::oct << mode << ", run by " << runner.who);
      ScratchDir dir;
      WriteFile(dir / "a.map", kMap);
      if (root) {
        ASSERT_EQ(chown((dir / "a.map").c_str(), runner.owner, runner.group), 0);
        ASSERT_EQ(chown(dir.path().c_str(), runner.owner, runner.group), 0);
      }
      ASSERT_EQ(chmod((dir / "a.map").c_str(), mode), 0);
      // An unprivileged chmod may drop a set-group-id bit without failing: compare with what
      // stuck.
      struct stat before, after;
      ASSERT_EQ(stat((dir / "a.map").c_str(), &before), 0);
      if (root) {
        ASSERT_EQ(before.st_mode & 07777, mode);
      }
      RunOptions options;
      options.prefix = runner.prefix;
      RunResult run = RunKorvel(dir.path(), {"a.map"}, options);
      ASSERT_EQ(run.status, 0) << run.out;
      ASSERT_EQ(ReadFile(dir / "a.map"), kConverted);
      ASSERT_EQ(stat((dir / "a.map").c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
      EXPECT_EQ(after.st_uid, runner.owner);
      EXPECT_EQ(after.st_gid, runner.group);
    }
  }
}

// A power cut after the run cannot lose the map: the converted file is on the disk before any
// name changes, and the directory, with its new names, before korvel ends.
TEST(Faults, PutsTheConversionOnTheDiskBeforeTheNamesAndTheNamesBeforeTheEnd) {
  if (const std::string why = WhyNoTracing(true); !why.empty()) {
    GTEST_SKIP() << "needs strace to see the order of the calls: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls seen would be those of $KORVEL_WRAPPER too";
  ScratchDir dir, traceDir;
  Lay(dir.path(), {{"a.map", kMap}, {"a.old", kPrevious}});
  RunOptions options;
  options.prefix = StracePrefix({"-y", "-o", traceDir / "trace", "-e",
                                 "trace=fsync,fdatasync,sync,syncfs,?link,linkat,?rename,"
                                 "?renameat,renameat2"});
  RunResult run = RunKorvel(dir.path(), {"a.map"}, options);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_EQ(Snapshot(dir.path()), (Files{{"a.map", kConverted}, {"a.old", kMap}}));

  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  const std::string directory = real;
  // Each call, with the file it synced or the names it linked or moved, relative to the directory.
  std::vector<std::string> calls;
  std::istringstream trace(ReadFile(traceDir / "trace"));
  for (std::string line; std::getline(trace, line);) {
    // Following threads, strace begins each line with the caller's id.
    std::size_t digits = line.find_first_not_of("0123456789");
    if (digits != std::string::npos && digits > 0 && line[digits] == ' ') {
      line = line.substr(line.find_first_not_of(' ', digits));
    }
    std::string call = line.substr(0, line.find('('));
    if (call.find("sync") != std::string::npos) {
      std::size_t open = line.find('<'), close = line.find('>');
      std::string file = open < close ? line.substr(open + 1, close - open - 1) : "?";
      if (file == directory) file = ".";
      if (file.rfind(directory + "/", 0) == 0) file = file.substr(directory.size() + 1);
      calls.push_back(call + " " + file);
    } else {
      std::string names;
      for (std::size_t at = line.find('"'); at != std::string::npos;
           at = line.find('"', line.find('"', at + 1) + 1)) {
        names += " " + line.substr(at + 1, line.find('"', at + 1) - at - 1);
      }
      calls.push_back((call.rfind("rename", 0) == 0 ? "rename" : "link") + names);
    }
  }
  // The backup's name is on the disk before the map's name changes: a directory's operations
  // reach the disk in no set order between two of its syncs. The older backup holds its name
  // until the new one, linked beside it, is moved over it; the link at the backup's own name,
  // which that older file would refuse, is not tried.
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync a.tmp", "link a.map a.old.new",
                                             "rename a.old.new a.old", "fsync .",
                                             "rename a.tmp a.map", "fsync ."}));
}

// The same for a batch of maps in one directory: each backup's link is on the disk before its
// map's name changes and every name before the run ends, while maps share their directory's syncs.
// Six maps on four workers, traced, with `inject` (if any) making some of the calls fail.
void ExpectEachBackupSyncedBeforeItsRename(const std::string& inject) {
  ScratchDir dir, traceDir;
  const std::vector<std::string> stems = {"m1", "m2", "m3", "m4", "m5", "m6"};
  std::vector<std::string> args = {"-j", "4"};
  Files before, after;
  AddMaps(6, kMap, kConverted, before, after, args, 1);
  Lay(dir.path(), before);
  RunOptions options;
  // A call is made to fail only where it is traced.
  std::vector<std::string> strace = {
      "-y", "-o", traceDir / "trace", "-e",
      "trace=fsync,fdatasync,?syncfs,?link,linkat,?rename,?renameat,renameat2,clone,?clone3"};
  if (!inject.empty()) strace.insert(strace.end(), {"-e", inject});
  options.prefix = StracePrefix(strace);
  RunResult run = RunKorvel(dir.path(), args, options);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_EQ(Snapshot(dir.path()), after);

  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  const std::string directory = std::string("<") + real + ">";
  // Each call as it was entered: "sync ." for the directory's, else the names it linked or moved.
  std::vector<std::string> calls;
  bool nameless = false;  // a conversion made ahead into a nameless file took its name
  int namelessLinks = 0, namelessSyncs = 0;
  std::istringstream trace(ReadFile(traceDir / "trace"));
  for (std::string line; std::getline(trace, line);) {
    line = line.substr(line.find_first_not_of(' ', line.find(' ')));  // the thread's id
    if (line.rfind("<...", 0) == 0) continue;                         // the end of a call
    std::string call = line.substr(0, line.find('('));
    if (call.rfind("clone", 0) == 0) continue;
    if (call.find("sync") != std::string::npos) {
      if (line.find(directory) != std::string::npos) calls.push_back("sync .");
      if (call == "fsync" && line.find("(deleted)") != std::string::npos) ++namelessSyncs;
      continue;
    }
    std::string names;
    for (std::size_t at = line.find('"'); at != std::string::npos;
         at = line.find('"', line.find('"', at + 1) + 1)) {
      names += " " + line.substr(at + 1, line.find('"', at + 1) - at - 1);
    }
    if (names.find(" /proc/self/fd/") == 0) {
      nameless = true;
      ++namelessLinks;
    }
    calls.push_back((call.rfind("rename", 0) == 0 ? "rename" : "link") + names);
  }
  auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  auto syncs = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
    return std::count(calls.begin() + from, calls.begin() + to, "sync .");
  };
  const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(calls.size());
  for (const std::string& stem : stems) {
    SCOPED_TRACE(stem);
    std::ptrdiff_t link = at("link " + stem + ".map " + stem + ".old");
    std::ptrdiff_t rename = at("rename " + stem + ".tmp " + stem + ".map");
    ASSERT_LT(link, rename);
    ASSERT_LT(rename, end);
    EXPECT_GE(syncs(link, rename), 1);
    EXPECT_GE(syncs(rename, end), 1);
  }
  // Where the maps were converted ahead into nameless files, their backups' links share syncs.
  if (nameless) {
    EXPECT_LT(syncs(0, end), static_cast<std::ptrdiff_t>(stems.size()));
  }
  // Where the flush of the whole file system fails, each of those files is synced by itself.
  if (inject.find("syncfs") != std::string::npos) {
    EXPECT_TRUE(nameless);
    EXPECT_GE(namelessSyncs, namelessLinks);
  }
}

TEST(Faults, ABatchPutsEachBackupOnTheDiskBeforeItsMapsNameChanges) {
  if (const std::string why = WhyNoTracing(true); !why.empty()) {
    GTEST_SKIP() << "needs strace to see the order of the calls: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls seen would be those of $KORVEL_WRAPPER too";
  // Also when the system gives no thread after the first worker's (the directories' own thread
  // among those refused), or none at all: the run then syncs in place of the thread that would;
  // and when the disk fails the flush of the whole file system that puts the maps converted ahead
  // on it together.
  for (const std::string inject :
       {"", "inject=clone,?clone3:error=EAGAIN:when=2+", "inject=clone,?clone3:error=EAGAIN",
        "inject=syncfs:error=EIO"}) {
    SCOPED_TRACE(inject);
    ExpectEachBackupSyncedBeforeItsRename(inject);
  }
}

// A flush of the whole file system may succeed although a write of one of its files failed (older
// kernels tell no such failure; newer ones none from before the descriptor flushed was opened).
// Each file flushed so is asked for its own writes, and one whose writes failed never takes a
// map's name: every converted file linked by its descriptor was then synced by itself.
TEST(Faults, ABatchNamesNoFileWhoseWritesFailedUnderAFlushThatSucceeded) {
  if (const std::string why = WhyNoTracing(true); !why.empty()) {
    GTEST_SKIP() << "needs strace to make a file's writes fail: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls seen would be those of $KORVEL_WRAPPER too";
  ScratchDir dir, traceDir;
  Files before, after;
  std::vector<std::string> args = {"-j", "4"};
  AddMaps(16, kMap, kConverted, before, after, args);
  Lay(dir.path(), before);
  RunOptions options;
  options.prefix = StracePrefix({"-y", "-o", traceDir / "trace", "-e",
                                 "trace=fsync,fdatasync,syncfs,sync_file_range,linkat", "-e",
                                 "inject=sync_file_range:error=EIO"});
  RunResult run = RunKorvel(dir.path(), args, options);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Snapshot(dir.path()), after);
  // Nameless files show as "#inode" and "(deleted)" through their descriptors.
  std::ptrdiff_t namelessSynced = 0, namelessLinked = 0, flushes = 0;
  std::istringstream trace(ReadFile(traceDir / "trace"));
  for (std::string line; std::getline(trace, line);) {
    line = line.substr(line.find_first_not_of(' ', line.find(' ')));  // the thread's id
    if (line.rfind("<...", 0) == 0) continue;                         // the end of a call
    const std::string call = line.substr(0, line.find('('));
    if ((call == "fsync" || call == "fdatasync") && line.find(">(deleted)") != std::string::npos) {
      ++namelessSynced;
    } else if (call == "linkat" && line.find("\"/proc/self/fd/") != std::string::npos) {
      ++namelessLinked;
    } else if (call == "syncfs") {
      ++flushes;
    }
  }
  if (flushes == 0) GTEST_SKIP() << "no conversion made ahead was flushed with others";
  EXPECT_LE(namelessLinked, namelessSynced);
}

// A batch holds files open for the maps it converts ahead; with many workers asked for and a low
// limit on open files, the run keeps within the limit and converts every map as one by one.
TEST(Faults, ABatchKeepsWithinTheLimitOnOpenFiles) {
  if (Wrapped()) GTEST_SKIP() << "$KORVEL_WRAPPER holds files open of its own";
  ScratchDir dir;
  Files before, after;
  std::vector<std::string> args = {"-j", "64"};
  std::string out;
  AddMaps(300, kMap, kConverted, before, after, args);
  for (int i = 0; i < 300; ++i)
    out += Heading("m" + std::to_string(i) + ".map") + "    2 entities\n";
  Lay(dir.path(), before);
  RunOptions options;
  options.openFilesLimit = 96;
  RunResult run = RunKorvel(dir.path(), args, options);
  EXPECT_EQ(run.out, kBanner + out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(SameFiles(Snapshot(dir.path()), after));
}

// The files a run is started with take room below the limit too: with 20 of them inherited, as
// from a build tool, the batch counts only what is left, and no open ever finds the limit reached.
TEST(Faults, ABatchCountsTheFilesItWasStartedWithAgainstTheLimit) {
  if (const std::string why = WhyNoTracing(); !why.empty()) {
    GTEST_SKIP() << "needs strace to see the opens that fail: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "$KORVEL_WRAPPER holds files open of its own";
  ScratchDir dir, traceDir;
  Files before, after;
  std::vector<std::string> args = {"-j", "64"};
  AddMaps(300, kMap, kConverted, before, after, args);
  Lay(dir.path(), before);
  RunOptions options;
  options.openFilesLimit = 96;
  options.inheritedFiles = 20;
  options.prefix = StracePrefix(
      {"-o", traceDir / "trace", "-e", "trace=openat,?open,?creat", "-e", "status=failed"});
  RunResult run = RunKorvel(dir.path(), args, options);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(SameFiles(Snapshot(dir.path()), after));
  EXPECT_EQ(ReadFile(traceDir / "trace").find("EMFILE"), std::string::npos);
}

// A run started with standard output (or input) closed: no file it opens takes that number, or
// the console's text would be written into a converted map. Every file of the run is opened by a
// name relative to its directory, the libraries the loader opens by whole paths.
TEST(Faults, ARunStartedWithoutStandardStreamsWritesNoConsoleTextIntoAMap) {
  if (Wrapped()) GTEST_SKIP() << "the streams would be those of $KORVEL_WRAPPER";
  if (const std::string why = WhyNoTracing(); !why.empty()) {
    GTEST_SKIP() << "needs strace to see what each open returns: " << why;
  }
  for (const char* closing : {"exec 1>&-", "exec 0<&- 1>&-"}) {
    SCOPED_TRACE(closing);
    ScratchDir dir, traceDir;
    Lay(dir.path(), {{"a.map", kMap}, {"b.map", kMap}});
    RunOptions options;
    options.prefix = StracePrefix({"-o", traceDir / "trace", "-e", "trace=openat,?open,?creat",
                                   "-e", "status=successful", "sh", "-c",
                                   std::string(closing) + "; exec \"$0\" \"$@\""});
    RunResult run = RunKorvel(dir.path(), {"-j2", "a.map", "b.map"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        Snapshot(dir.path()),
        (Files{{"a.map", kConverted}, {"a.old", kMap}, {"b.map", kConverted}, {"b.old", kMap}}));
    std::istringstream trace(ReadFile(traceDir / "trace"));
    int opens = 0;
    for (std::string line; std::getline(trace, line);) {
      std::size_t quote = line.find('"');
      if (quote == std::string::npos || line[quote + 1] == '/') continue;
      ++opens;
      const std::string result = line.substr(line.rfind('=') + 2);
      EXPECT_TRUE(result != "0" && result != "1" && result != "2") << line;
    }
    EXPECT_GE(opens, 2);  // the maps at least
  }
}

}  // namespace
}  // namespace korvel::test
