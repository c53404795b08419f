// The system calls of real runs, traced: the workers a run starts by default, which must pay for
// themselves on the file system the maps are on, and the calls a small map costs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fault.h"
#include "tests/support/support.h"

namespace korvel::test {
namespace {

bool InMemory(const std::string& path) {
  struct statfs about;
  if (statfs(path.c_str(), &about) != 0) return false;
  const auto type = static_cast<unsigned long>(about.f_type);
  return type == 0x01021994 || type == 0x858458f6;  // tmpfs, ramfs
}

// A scratch folder in the tmpfs at /dev/shm, or nullptr where there is none.
std::unique_ptr<ScratchDir> ScratchInMemory() {
  if (!InMemory("/dev/shm")) return nullptr;
  const ScopedEnv inMemory("TMPDIR", "/dev/shm");
  return std::make_unique<ScratchDir>();
}

// How many times `text` stands in a trace: the calls of a name, each on a line of its own.
int Occurrences(const std::string& trace, const std::string& text) {
  int count = 0;
  for (std::size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) {
    ++count;
  }
  return count;
}

TEST(Calls, DefaultJobsStartWorkersOnlyWhereTheyPay) {
  if (const std::string why = WhyNoTracing(); !why.empty()) {
    GTEST_SKIP() << "needs strace to count the threads of a run: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the threads traced would be those of $KORVEL_WRAPPER too";
  const GeneratedText larger = GeneratedMap(40);  // about 40 KB
  ASSERT_GT(larger.text.size(), std::size_t{16} << 10);
  // Each run: `small` maps of about 100 bytes, then `larger` ones of about 40 KB.
  struct Case {
    const char* name;
    bool inMemory;
    int small, larger;
    bool workers;
  };
  const Case cases[] = {
      {"small maps on a tmpfs, converted one by one", true, 6, 0, false},
      {"larger maps on a tmpfs", true, 0, 6, true},
      {"larger maps after a few small ones on a tmpfs", true, 8, 12, true},
      {"small maps on a disk", false, 6, 0, true},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScratchDir> dir =
        c.inMemory ? ScratchInMemory() : std::make_unique<ScratchDir>();
    if (dir == nullptr || InMemory(dir->path()) != c.inMemory) {
      std::printf("skipped, no such file system here: %s\n", c.name);
      continue;
    }
    ++ran;
    ScratchDir traceDir;
    Files before, after;
    for (int i = 0; i < c.small + c.larger; ++i) {
      // Names in the order of the walk: the small maps first.
      const std::string stem = "m" + std::to_string(100 + i);
      const bool small = i < c.small;
      before[stem + ".map"] = small ? kSmallMap : larger.text;
      after[stem + ".map"] = small ? kSmallConverted : larger.converted;
      after[stem + ".old"] = before[stem + ".map"];
    }
    Lay(dir->path(), before);
    RunOptions run;
    run.prefix = StracePrefix({"-o", traceDir / "trace", "-e", "trace=?clone,?clone3"});
    const RunResult result = RunKorvel(dir->path(), {"-q", "-r", "."}, run);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(Snapshot(dir->path()), after);
    // The threads the run started: clone or clone3, once for each.
    const int threads = Occurrences(ReadFile(traceDir / "trace"), "clone");
    if (c.workers) {
      EXPECT_GT(threads, 0);
    } else {
      EXPECT_EQ(threads, 0);
    }
  }
  if (ran == 0) {
    GTEST_SKIP() << "needs a tmpfs at /dev/shm or a folder on a disk at $TMPDIR (or /tmp)";
  }
}

// The processors and the files open are counted only for a batch: a run that converts its maps
// one by one, as one map always is, spends no call on them.
TEST(Calls, OnlyABatchCountsProcessorsAndOpenFiles) {
  if (const std::string why = WhyNoTracing(); !why.empty()) {
    GTEST_SKIP() << "needs strace to count the calls of a run: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls traced would be those of $KORVEL_WRAPPER too";
  const GeneratedText larger = GeneratedMap(40);
  // The processors are asked with sched_getaffinity, the files open listed with getdents64; what
  // the process makes of them as it starts (a sanitizer's runtime) is counted by --version.
  ScratchDir traceDir;
  RunOptions traced;
  traced.prefix =
      StracePrefix({"-o", traceDir / "trace", "-e", "trace=sched_getaffinity,getdents64"});
  const auto Counted = [&] {
    const std::string trace = ReadFile(traceDir / "trace");
    return Occurrences(trace, "sched_getaffinity(") + Occurrences(trace, "getdents64(");
  };
  ScratchDir empty;
  ASSERT_EQ(RunKorvel(empty.path(), {"--version"}, traced).status, 0);
  const int atStart = Counted();
  struct Case {
    const char* name;
    int maps;
    std::vector<std::string> options;
    bool counted;
  };
  const Case cases[] = {
      {"one map, default jobs", 1, {}, false},
      {"one map, -j 4", 1, {"-j", "4"}, false},
      {"maps one by one with -j 1", 4, {"-j", "1"}, false},
      {"a batch of maps with -j 4", 4, {"-j", "4"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Files before, after;
    std::vector<std::string> arguments = {"-q"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    AddMaps(c.maps, larger.text, larger.converted, before, after, arguments);
    Lay(dir.path(), before);
    const RunResult result = RunKorvel(dir.path(), arguments, traced);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(Snapshot(dir.path()), after);
    const int counted = Counted() - atStart;
    if (c.counted) {
      EXPECT_GT(counted, 0);
    } else {
      EXPECT_EQ(counted, 0);
    }
  }
}

// The calls of a traced run that strace -c counted, every thread's, from its table's total line.
int CountedCalls(const std::string& table) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> word;
    for (std::string w; words >> w;) word.push_back(w);
    // % time, seconds, usecs/call, calls, [errors,] total
    if (word.size() >= 5 && word.back() == "total") return std::stoi(word[3]);
  }
  ADD_FAILURE() << "no total in the table of calls:\n" << table;
  return 0;
}

// A run over small maps makes at most 25 system calls for each of them, what it makes as it starts
// and ends (as a run of --version makes them) left out: each name is looked at once, and each fact
// is kept from the first look.
TEST(Calls, AtMostTwentyFiveForEachSmallMap) {
  if (const std::string why = WhyNoTracing(); !why.empty()) {
    GTEST_SKIP() << "needs strace to count the calls of a run: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls counted would be those of $KORVEL_WRAPPER too";
  ScratchDir traceDir;
  RunOptions counted;
  counted.prefix = StracePrefix({"-c", "-o", traceDir / "counts"});
  ScratchDir empty;
  ASSERT_EQ(RunKorvel(empty.path(), {"--version"}, counted).status, 0);
  const int atStart = CountedCalls(ReadFile(traceDir / "counts"));
  constexpr int kMaps = 200;  // in two folders
  Files before, after;
  for (int i = 0; i < kMaps; ++i) {
    const std::string stem = (i % 2 == 0 ? "a/m" : "b/m") + std::to_string(i);
    before[stem + ".map"] = kSmallMap;
    after[stem + ".map"] = kSmallConverted;
    after[stem + ".old"] = kSmallMap;
  }
  before["a"] = before["b"] = after["a"] = after["b"] = kDir;
  // The default jobs convert small maps one by one where they are in memory, and start workers
  // on a disk, whose calls are theirs to count (the batch's).
  std::unique_ptr<ScratchDir> inMemory = ScratchInMemory();
  for (const bool oneByOne : {true, false}) {
    SCOPED_TRACE(oneByOne ? "-j 1" : "default jobs on a tmpfs");
    if (!oneByOne && inMemory == nullptr) {
      std::printf("skipped, no tmpfs at /dev/shm: the default jobs\n");
      continue;
    }
    ScratchDir disk;
    const std::string folder = oneByOne ? "/one-by-one" : "/default";
    const std::string where = (inMemory != nullptr ? inMemory->path() : disk.path()) + folder;
    ASSERT_EQ(::mkdir(where.c_str(), 0755), 0);
    Lay(where, before);
    std::vector<std::string> arguments = {"-q", "-r", "."};
    if (oneByOne) arguments.insert(arguments.begin(), {"-j", "1"});
    const RunResult result = RunKorvel(where, arguments, counted);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(Snapshot(where), after);
    const double perMap =
        static_cast<double>(CountedCalls(ReadFile(traceDir / "counts")) - atStart) / kMaps;
    EXPECT_LE(perMap, 25.0);
    std::printf("%.1f system calls per small map\n", perMap);
  }
}

}  // namespace
}  // namespace korvel::test
