// Kills at any instant: SIGKILL at instants spread over a conversion, and on entering each of the
// file system's steps. After each, no map is lost.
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

#include "tests/support/fault.h"

namespace korvel::test {
namespace {

// After a kill, the map's own name holds a complete map, the original or its whole conversion,
// and the original is still at the map's name or at the backup name.
// The same for the map of stem `stem` among others, whose names `stems` lists.
void ExpectNoMapLost(const ScratchDir& dir, const std::string& original,
                     const std::string& converted, const std::string& previousBackup,
                     const std::string& stem, const std::vector<std::string>& stems) {
  // Only the names are listed: the temporary file may hold anything and is not read.
  std::vector<std::string> names;
  if (DIR* listing = opendir(dir.path().c_str())) {
    while (dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
    closedir(listing);
  }
  for (const std::string& name : names) {
    bool known = name == "." || name == "..";
    for (const std::string& s : stems) {
      known = known || name == s + ".map" || name == s + ".old" || name == s + ".tmp";
      // The new backup's link, cut off before it was moved over the older one.
      if (name == s + ".old.new") {
        ASSERT_TRUE(ReadFile(dir / name) == original) << name << " is not the original";
        known = true;
      }
    }
    ASSERT_TRUE(known) << "unexpected " << name;
  }
  const std::string map = stem + ".map", old = stem + ".old";
  ASSERT_TRUE(Exists(dir / map)) << "the map's own name is empty: " << map;
  const std::string atName = ReadFile(dir / map);
  bool isOriginal = atName == original;
  ASSERT_TRUE(isOriginal || atName == converted)
      << map << " holds " << atName.size() << " bytes of neither version";
  if (!isOriginal) {
    ASSERT_TRUE(Exists(dir / old)) << map << " was converted but its original is gone";
    ASSERT_TRUE(ReadFile(dir / old) == original)
        << "the backup of " << map << " is not the original";
  } else if (Exists(dir / old)) {
    const std::string backup = ReadFile(dir / old);
    ASSERT_TRUE(backup == original || backup == previousBackup) << "the backup is neither";
  }
}

void ExpectNoMapLost(const ScratchDir& dir, const std::string& original,
                     const std::string& converted, const std::string& previousBackup) {
  ExpectNoMapLost(dir, original, converted, previousBackup, "a", {"a"});
}

// Each stem's map at `dir` as `text` again, with `backup`, if any, at its backup name, and nothing
// at its temporary name: whatever a killed run left there is gone.
void LayAgain(const std::string& dir, const std::vector<std::string>& stems,
              const std::string& text, const std::string* backup) {
  for (const std::string& stem : stems) {
    for (const char* extension : {".map", ".old", ".tmp"}) {
      unlink((dir + "/" + stem + extension).c_str());
    }
    WriteFile(dir + "/" + stem + ".map", text);
    if (backup != nullptr) WriteFile(dir + "/" + stem + ".old", *backup);
  }
}

// A whole run of korvel, and in `*microseconds` how long it took from start to end.
RunResult TimedRun(const std::string& directory, const std::vector<std::string>& args,
                   long long* microseconds) {
  const auto started = std::chrono::steady_clock::now();
  RunResult run = RunKorvel(directory, args);
  *microseconds = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  return run;
}

// SIGKILL at 50 instants spread over the conversion of a large map. The map is sized so that a
// run takes about 250 ms here (up to 32 MB: a slower build, sanitized say, gets a smaller one),
// and the kills are spread over the quickest of three whole runs, so that nearly all land.
TEST(Faults, KilledAtAnyInstant) {
  ScratchDir dir;
  GeneratedText map;
  auto layOut = [&] { LayAgain(dir.path(), {"a"}, map.text, &kPrevious); };
  auto quickestRun = [&] {
    long long quickest = -1;
    for (int run = 0; run < 3; ++run) {
      layOut();
      long long micros = 0;
      RunResult whole = TimedRun(dir.path(), {"a.map"}, &micros);
      quickest = quickest < 0 ? micros : std::min(quickest, micros);
      EXPECT_EQ(whole.status, 0) << whole.out;
      EXPECT_TRUE(ReadFile(dir / "a.map") == map.converted);
    }
    return quickest;
  };
  constexpr long long kAimMicroseconds = 250'000;
  int entities = 4000;
  map = GeneratedMap(entities);
  long long took = quickestRun();
  ASSERT_FALSE(HasFailure());
  if (took < kAimMicroseconds) {
    entities = static_cast<int>(std::min(25000LL, entities * kAimMicroseconds / took));
    map = GeneratedMap(entities);
    took = quickestRun();
    ASSERT_FALSE(HasFailure());
  }

  constexpr int kKills = 50;
  int killed = 0;
  for (int i = 0; i < kKills; ++i) {
    layOut();
    RunOptions options;
    options.killAfterMicroseconds = took * i / kKills;
    RunResult run = RunKorvel(dir.path(), {"a.map"}, options);
    // korvel prints its banner before it touches a file, so a run that printed nothing and was
    // not killed never reached it: a wrapper (Wine) started just after a kill sometimes fails so.
    for (int retry = 0; Wrapped() && retry < 3 && run.out.empty() && run.status != 128 + SIGKILL;
         ++retry) {
      ASSERT_NO_FATAL_FAILURE(ExpectNoMapLost(dir, map.text, map.converted, kPrevious));
      run = RunKorvel(dir.path(), {"a.map"}, options);
    }
    SCOPED_TRACE(testing::Message() << "killed after " << options.killAfterMicroseconds << " us");
    if (run.status == 128 + SIGKILL) {
      ++killed;
    } else {
      ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectNoMapLost(dir, map.text, map.converted, kPrevious));
  }
  EXPECT_GT(killed, kKills / 2) << "most kills should land before the run ends";
  std::printf("%d of %d runs killed, spread over %lld us (%zu bytes)\n", killed, kKills, took,
              map.text.size());
}

// SIGKILL at instants spread over a run of several maps converted by several workers ahead of
// their turn: each map is whole at its own name, its original there or at its backup name.
TEST(Faults, KilledAtAnyInstantWhileWorkersConvertAhead) {
  const std::vector<std::string> stems = {"a", "b", "c", "d", "e", "f"};
  ScratchDir dir;
  GeneratedText map = GeneratedMap(1500);
  auto layOut = [&] { LayAgain(dir.path(), stems, map.text, &kPrevious); };
  std::vector<std::string> args = {"-j4"};
  for (const std::string& stem : stems) args.push_back(stem + ".map");
  layOut();
  long long took = 0;
  RunResult whole = TimedRun(dir.path(), args, &took);
  ASSERT_EQ(whole.status, 0) << whole.out;
  constexpr int kKills = 30;
  int killed = 0;
  for (int i = 0; i < kKills; ++i) {
    layOut();
    RunOptions options;
    options.killAfterMicroseconds = took * i / kKills;
    SCOPED_TRACE(testing::Message() << "killed after " << options.killAfterMicroseconds << " us");
    RunResult run = RunKorvel(dir.path(), args, options);
    if (run.status == 128 + SIGKILL) {
      ++killed;
    } else {
      ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    for (const std::string& stem : stems) {
      ASSERT_NO_FATAL_FAILURE(
          ExpectNoMapLost(dir, map.text, map.converted, kPrevious, stem, stems));
    }
  }
  std::printf("%d of %d runs killed, spread over %lld us\n", killed, kKills, took);
}

// The same on a small file system whose inodes the workers' nameless files use up: each run lets
// go of the batch at its first map and takes the maps again one by one, and a kill at any instant
// of that leaves every map whole; a run after it converts what is left.
TEST(Faults, KilledAtAnyInstantWhileABatchShortOfInodesLetsGo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  if (Wrapped()) GTEST_SKIP() << "$KORVEL_WRAPPER would need inodes of its own";
  ScratchDir dir;
  // Mounted here for the test's length, so that what a kill leaves can be looked at.
  const std::string disk = dir / "disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  const std::vector<std::string> stems = {"a", "b", "c", "d", "e", "f"};
  // The root and each map, and seven to spare: one by one each map takes one for good (its backup
  // keeps the original) and one while it is replaced, but the workers' nameless files would take
  // them first.
  const std::string mount = "mount -t tmpfs -o nr_inodes=" + std::to_string(1 + stems.size() + 7) +
                            " tmpfs '" + disk + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a file system here";
  struct Unmount {
    ~Unmount() { [[maybe_unused]] int status = std::system(("umount '" + path + "'").c_str()); }
    std::string path;
  } unmount{disk};
  GeneratedText map = GeneratedMap(1500);
  auto layOut = [&] { LayAgain(disk, stems, map.text, nullptr); };
  std::vector<std::string> args = {"-j4"};
  for (const std::string& stem : stems) args.push_back(stem + ".map");
  layOut();
  long long took = 0;
  RunResult whole = TimedRun(disk, args, &took);
  ASSERT_EQ(whole.status, 0) << whole.out;
  for (const std::string& stem : stems) {
    ASSERT_TRUE(ReadFile(disk + "/" + stem + ".map") == map.converted) << stem;
  }
  constexpr int kKills = 30;
  int killed = 0;
  for (int i = 0; i < kKills; ++i) {
    layOut();
    RunOptions options;
    options.killAfterMicroseconds = took * i / kKills;
    SCOPED_TRACE(testing::Message() << "killed after " << options.killAfterMicroseconds << " us");
    RunResult run = RunKorvel(disk, args, options);
    if (run.status == 128 + SIGKILL) {
      ++killed;
    } else {
      ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    ScratchDir view;  // ExpectNoMapLost looks at a ScratchDir: the disk's files copied there
    for (const auto& [name, bytes] : Snapshot(disk)) WriteFile(view / name, bytes);
    for (const std::string& stem : stems) {
      ASSERT_NO_FATAL_FAILURE(
          ExpectNoMapLost(view, map.text, map.converted, kPrevious, stem, stems));
    }
    RunResult next = RunKorvel(disk, args);
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    for (const std::string& stem : stems) {
      ASSERT_TRUE(ReadFile(disk + "/" + stem + ".map") == map.converted) << stem;
      ASSERT_TRUE(ReadFile(disk + "/" + stem + ".old") == map.text) << stem;
    }
  }
  std::printf("%d of %d runs killed, spread over %lld us\n", killed, kKills, took);
}

// A kill on entering each file-system call in turn: the first, the second... of each kind, until
// a run goes by without one. The next run then goes on from whatever the kill left. A kind some
// systems make only through its *at call is named with both, the one they lack marked "?" for
// strace to pass over there.
TEST(Faults, KilledOnEnteringEachFileSystemStep) {
  if (const std::string why = WhyNoTracing(); !why.empty()) {
    GTEST_SKIP() << "needs strace to kill on a chosen system call: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls counted would be those of $KORVEL_WRAPPER too";
  int kills = 0;
  for (const char* call : {"openat", "flock", "?unlink,unlinkat", "fchown", "fchmod", "write",
                           "fsync", "close", "?link,linkat", "?rename,?renameat", "renameat2"}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message() << "killed on entering " << call << " #" << nth);
      ASSERT_LT(nth, 200) << "the run never ends";
      ScratchDir dir;
      Lay(dir.path(), {{"a.map", kMap}, {"a.old", kPrevious}, {"a.tmp", kStale}});
      RunOptions options;
      options.prefix = StracePrefix(
          {"-e", std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(nth)});
      RunResult run = RunKorvel(dir.path(), {"a.map"}, options);
      if (run.status != 128 + SIGKILL) {
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(Snapshot(dir.path()), (Files{{"a.map", kConverted}, {"a.old", kMap}}));
        break;
      }
      ++kills;
      ASSERT_NO_FATAL_FAILURE(ExpectNoMapLost(dir, kMap, kConverted, kPrevious));

      bool wasConverted = ReadFile(dir / "a.map") == kConverted;
      RunResult next = RunKorvel(dir.path(), {"a.map"});
      if (wasConverted) {
        // A converted map is recognised and left as it is, its backup with it; the temporary
        // file the attempt made is gone again.
        EXPECT_EQ(next.out, kBanner + Heading("a.map") + "a.map is already converted\n");
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(Snapshot(dir.path()), (Files{{"a.map", kConverted}, {"a.old", kMap}}));
      } else {
        EXPECT_EQ(next.out, kBanner + Heading("a.map") + "    2 entities\n");
        EXPECT_EQ(Snapshot(dir.path()), (Files{{"a.map", kConverted}, {"a.old", kMap}}));
      }
    }
  }
  std::printf("%d kills, each on entering a different call\n", kills);
}

// The same kills over maps named through links and beside other maps' files: after each, no
// original is lost, and a second run ends where a run without a kill ends.
TEST(Faults, KilledOnEnteringEachStepAmongLinksAndStems) {
  if (const std::string why = WhyNoTracing(); !why.empty()) {
    GTEST_SKIP() << "needs strace to kill on a chosen system call: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls counted would be those of $KORVEL_WRAPPER too";
  struct Layout {
    Files before;
    std::vector<std::string> args;
    Files after;                 // after a whole run
    std::vector<Files> between;  // what a kill may leave, beside `before` and `after`
  };
  const std::vector<Layout> layouts = {
      {{{"real.map", kMap}, {"e1.map", "-> real.map"}},
       {"e1.map"},
       {{"real.map", kMap}, {"e1.map", kConverted}, {"e1.old", "-> real.map"}},
       {{{"real.map", kMap}, {"e1.map", "-> real.map"}, {"e1.old", "-> real.map"}}}},
      {{{"a.map", kOtherMap}, {"a.tmp", kMap}, {"b.map", "-> a.tmp"}},
       {"a.map", "b.map"},
       {{"a.map", kOtherMap}, {"a.tmp", kMap}, {"b.map", kConverted}, {"b.old", "-> a.tmp"}},
       {{{"a.map", kOtherMap}, {"a.tmp", kMap}, {"b.map", "-> a.tmp"}, {"b.old", "-> a.tmp"}}}},
      {{{"a.map", kConverted}, {"a.old", kMap}, {"a.txt", kOtherMap}},
       {"a.map", "a.txt"},
       {{"a.map", kConverted}, {"a.old", kMap}, {"a.txt", kOtherMap}},
       {}},
  };
  int kills = 0;
  for (const Layout& layout : layouts) {
    for (const char* call :
         {"openat", "?unlink,unlinkat", "write", "fsync", "?link,linkat", "renameat2"}) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(testing::Message()
                     << layout.args.front() << ": killed on entering " << call << " #" << nth);
        ASSERT_LT(nth, 200) << "the run never ends";
        ScratchDir dir;
        Lay(dir.path(), layout.before);
        RunOptions options;
        options.prefix = StracePrefix(
            {"-e", std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(nth)});
        RunResult run = RunKorvel(dir.path(), layout.args, options);
        if (run.status != 128 + SIGKILL) {
          EXPECT_EQ(Snapshot(dir.path()), layout.after);
          break;
        }
        ++kills;
        // Only a temporary file of the run's own may stand beside what the layout names.
        Files left = Snapshot(dir.path());
        for (auto it = left.begin(); it != left.end();) {
          const bool ownTemporary = it->first.size() > 4 &&
                                    it->first.compare(it->first.size() - 4, 4, ".tmp") == 0 &&
                                    layout.before.count(it->first) == 0;
          it = ownTemporary ? left.erase(it) : std::next(it);
        }
        bool known = left == layout.before || left == layout.after;
        for (const Files& between : layout.between) known = known || left == between;
        EXPECT_TRUE(known) << "a kill left an unexpected state";
        RunKorvel(dir.path(), layout.args);
        EXPECT_EQ(Snapshot(dir.path()), layout.after);
      }
    }
  }
  std::printf("%d kills\n", kills);
}

}  // namespace
}  // namespace korvel::test
