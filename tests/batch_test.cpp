// Runs of many maps converted one at a time and by several workers ahead of their turn: generated
// folders of maps of every kind, with stale files, shared stems, names given twice and links
// between maps and backups. Both runs must print the same and leave the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/mapgen.h"
#include "tests/support/support.h"

namespace korvel::test {
namespace {

// The map generator's numbers: fixed arithmetic, so that each seed gives one folder everywhere.
struct Random : bench::detail::Random {
  int Below(int n) { return static_cast<int>(Between(0, n - 1)); }
};

std::string OldMap(Random& random, int entities) {
  std::string map = "// generated\n";
  for (int e = 0; e < entities; ++e) {
    map += "{\n\"classname\" \"c" + std::to_string(random.Below(100)) + "\"\n";
    for (int b = random.Below(3); b > 0; --b) {
      map += "{\n";
      for (int f = 0; f < 3; ++f) {
        map += "( " + std::to_string(random.Below(200) - 100) + " 0 1 ) ( 2 " +
               std::to_string(random.Below(9)) + " 3 ) ( 4 5 6.5 ) T" +
               std::to_string(random.Below(9)) + " 1 -2 " + std::to_string(random.Below(16)) + "\n";
      }
      map += "}\n";
    }
    map += "}\n";
  }
  return map;
}

// A map whose face lines give their texture axes in brackets, with a value past the old token
// limit; with `fiveNumbers`, five-number face lines among them.
std::string BracketedMap(Random& random, bool fiveNumbers) {
  std::string map = "// bracketed\r\n{\r\n\"wad\" \"" + std::string(200, 'w') + "\"\r\n";
  for (int b = 1 + random.Below(3); b > 0; --b) {
    map += "{\r\n";
    for (int f = 0; f < 3; ++f) {
      map += "( " + std::to_string(random.Below(200) - 100) + " 0 1 ) ( 2 -0 3 ) ( 4 5 6.5 ) T" +
             std::to_string(random.Below(9));
      if (fiveNumbers && random.Below(2) == 0) {
        map += " 1 -2 90 -1 1\r\n";
      } else {
        map += " [ 1 0 0 -0.5 ] [ 0 -1 0 1e1 ] 0 0.5 -1\r\n";
      }
    }
    map += "}\r\n";
  }
  return map + "}\r\n";
}

// A map of one of the kinds a folder holds: old, in the new form already (five numbers,
// bracketed axes, both), malformed, one that ends the run, or one whose text needs care: lines
// ended by carriage returns alone, a byte-order mark, a NUL byte with text after it, a map whose
// conversion is itself.
std::string AnyMap(Random& random) {
  switch (random.Below(14)) {
    case 10: {
      std::string map = OldMap(random, 1 + random.Below(3));
      std::replace(map.begin(), map.end(), '\n', '\r');
      return map;
    }
    case 11:
      return "\xEF\xBB\xBF" + OldMap(random, 1 + random.Below(3));
    case 12:
      return OldMap(random, 1) + std::string("\0{ after a NUL\n", 16);
    case 13:
      return random.Below(2) == 0 ? "" : "{\r\n\"classname\" \"worldspawn\"\r\n}\r\n";
    case 8:
      return BracketedMap(random, false);
    case 9:
      return BracketedMap(random, true);
    case 0:
      return "{\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) W 0 0 0 1 1\n}\n\"k\" \"v\"\n}\n";
    case 1:
      return "{\n{\n( 0 0 0 ) ( 1 0 0 ) 0 1 0 ) W 0 0 0\n}\n}\n";
    case 2:
      return OldMap(random, 2) + "{\n\"k\" \"" + std::string(130, 'v') + "\"\n}\n";
    case 3:
      return OldMap(random, 1) + "{\n\"k\"\n}\n";
    case 4:
      return OldMap(random, 3000);  // several buffers long
    default:
      return OldMap(random, 1 + random.Below(6));
  }
}

struct Layout {
  Files files;                    // laid out in name order, hard links ("=> name") last
  std::vector<std::string> args;  // the run's arguments
};

Layout Generate(std::uint64_t seed) {
  Random random{{seed}};
  Layout layout;
  const char* const stems[] = {"a", "b", "c", "d", "e", "sub/f", "sub/deep/G", "sub-h", "top/i"};
  layout.files["sub"] = "<dir>";
  layout.files["sub/deep"] = "<dir>";
  layout.files["top"] = "<dir>";
  std::vector<std::string> names;
  for (const char* stem : stems) {
    if (random.Below(4) == 0) continue;
    const int kind = random.Below(6);
    std::string map = std::string(stem) + (kind == 0 ? ".txt" : kind == 1 ? ".MaP" : ".map");
    layout.files[map] = AnyMap(random);
    names.push_back(map);
    if (random.Below(4) == 0) layout.files[std::string(stem) + ".tmp"] = "stale";
    if (random.Below(3) == 0) layout.files[std::string(stem) + ".old"] = "previous";
  }
  if (names.empty()) {
    layout.files["a.map"] = AnyMap(random);
    names.push_back("a.map");
  }
  // Names that meet: a second map of a stem, links to maps and to backups, a missing map.
  if (random.Below(3) == 0) {
    layout.files["x.map"] = "-> " + names[random.Below(static_cast<int>(names.size()))];
    names.push_back("x.map");
  }
  if (random.Below(3) == 0) {
    layout.files["y.map"] = "-> a.old";
    names.push_back("y.map");
  }
  // A link to a stale temporary file, which is then a map of the run; a second name of a map at
  // another stem's backup name.
  if (random.Below(4) == 0) {
    layout.files["w.map"] = "-> " + names[0].substr(0, names[0].size() - 4) + ".tmp";
    names.push_back("w.map");
  }
  if (random.Below(5) == 0 && layout.files.count("e.old") == 0 &&
      layout.files[names[0]].rfind("-> ", 0) != 0) {
    layout.files["e.old"] = "=> " + names[0];
  }
  // Chains of links, to a map or to the backup or temporary file a map of the run has; links to
  // folders at a map's temporary and backup names, which are deleted as links.
  const auto stemOf = [&](int i) {
    return names[static_cast<std::size_t>(i)].substr(0,
                                                     names[static_cast<std::size_t>(i)].size() - 4);
  };
  const int maps = static_cast<int>(names.size());
  if (random.Below(3) == 0) {
    const char* const ends[] = {".map", ".old", ".tmp"};
    const int end = random.Below(3);
    const int to = random.Below(maps);
    layout.files["v.lnk"] =
        "-> " + (end == 0 ? names[static_cast<std::size_t>(to)] : stemOf(to) + ends[end]);
    layout.files["u.lnk"] = "-> v.lnk";
    layout.files["u.map"] = "-> u.lnk";
    names.push_back("u.map");
  }
  for (const char* end : {".tmp", ".old"}) {
    if (random.Below(4) != 0) continue;
    const std::string stem = stemOf(random.Below(maps));
    std::string up;
    for (char c : stem) {
      if (c == '/') up += "../";
    }
    layout.files[stem + end] = "-> " + up + "top";
  }
  if (random.Below(4) == 0) names.push_back("missing.map");
  if (random.Below(5) == 0) {
    layout.files["z.map"] = "<dir>";
    names.push_back("z.map");
  }
  for (int n = static_cast<int>(names.size()); n > 0; --n) {
    layout.args.push_back(names[random.Below(static_cast<int>(names.size()))]);
  }
  for (int i = static_cast<int>(layout.args.size()); i < 2; ++i) layout.args.push_back(names[0]);
  return layout;
}

TEST(Batch, GeneratedRunsMatchTheOneByOneRun) {
  // Under a wrapper (Valgrind, Wine) every run is slow: a few of the runs show the same.
  const char* wrapper = std::getenv("KORVEL_WRAPPER");
  const int runs = wrapper != nullptr && *wrapper != 0 ? 12 : 300;
  const std::string exe = KorvelExe();
  const bool windows = exe.size() >= 4 && exe.compare(exe.size() - 4, 4, ".exe") == 0;
  for (int seed = 1; seed <= runs; ++seed) {
    Layout layout = Generate(static_cast<std::uint64_t>(seed));
    std::vector<std::string> extra;
    if (seed % 5 == 0) extra.push_back("--dry-run");
    if (seed % 3 == 0) extra.push_back("--keep-layout");
    std::string names;
    for (const std::string& arg : layout.args) names += " " + arg;
    SCOPED_TRACE(testing::Message() << "seed " << seed << ":" << names);
    RunResult results[2];
    Files after[2];
    const char* const jobs[] = {"-j1", "-j8"};
    for (int i = 0; i < 2; ++i) {
      ScratchDir dir;
      ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), layout.files));
      std::vector<std::string> args = {jobs[i]};
      args.insert(args.end(), extra.begin(), extra.end());
      args.insert(args.end(), layout.args.begin(), layout.args.end());
      results[i] = RunKorvel(dir.path(), args);
      after[i] = Snapshot(dir.path());
    }
    ASSERT_EQ(results[1].out, results[0].out);
    ASSERT_EQ(results[1].status, results[0].status);
    ASSERT_EQ(results[1].err, "");
    ASSERT_TRUE(SameFiles(after[1], after[0])) << "the files differ";

    // The same folder walked with -r, and named as find lists it. A Windows build prints the
    // names it finds with "\\" and, under Wine, sees a Unix link as its target: tests/wine/run.sh
    // compares its walks with this build's instead.
    if (windows) continue;
    RunResult walked[2];
    Files walkedAfter[2];
    for (int i = 0; i < 2; ++i) {
      ScratchDir dir;
      ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), layout.files));
      std::vector<std::string> args = {jobs[seed % 2]};
      args.insert(args.end(), extra.begin(), extra.end());
      if (i == 0) {
        std::vector<std::string> found =
            ShellLines(dir.path(), "find . -type f -iname '*.map' | LC_ALL=C sort");
        args.insert(args.end(), found.begin(), found.end());
      } else {
        args.insert(args.end(), {"-r", "."});
      }
      walked[i] = RunKorvel(dir.path(), args);
      walkedAfter[i] = Snapshot(dir.path());
    }
    ASSERT_EQ(walked[1].out, walked[0].out) << "-r";
    ASSERT_EQ(walked[1].status, walked[0].status) << "-r";
    ASSERT_EQ(walked[1].err, "") << "-r";
    ASSERT_TRUE(walkedAfter[1] == walkedAfter[0]) << "the files differ after -r";
  }
}

// The dry run prints what the real run does, and the list names what it converted or did not, in
// every generated folder: the same decisions drive all three.
TEST(Batch, GeneratedDryRunsSayWhatTheRealRunDoes) {
  const char* wrapper = std::getenv("KORVEL_WRAPPER");
  const int runs = wrapper != nullptr && *wrapper != 0 ? 12 : 300;
  for (int seed = 1; seed <= runs; ++seed) {
    Layout layout = Generate(static_cast<std::uint64_t>(seed));
    std::string names;
    for (const std::string& arg : layout.args) names += " " + arg;
    SCOPED_TRACE(testing::Message() << "seed " << seed << ":" << names);
    RunResult results[2];
    const char* const modes[] = {"--dry-run", "-j1"};
    Files before;
    for (int i = 0; i < 2; ++i) {
      ScratchDir dir;
      ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), layout.files));
      if (i == 0) before = Snapshot(dir.path());
      std::vector<std::string> args = {modes[i]};
      args.insert(args.end(), layout.args.begin(), layout.args.end());
      results[i] = RunKorvel(dir.path(), args);
      if (i == 0) {
        ASSERT_TRUE(Snapshot(dir.path()) == before) << "the dry run changed a file";
      }
    }
    EXPECT_EQ(results[0].out, results[1].out);
    EXPECT_EQ(results[0].status, results[1].status);

    // -l names the maps the real run converted or left unconverted, and tells its fatal error
    // on standard error; its status is --check's.
    std::string listed, fatal;
    bool anyConverted = false;
    const std::string kHeading = "--------------\n";
    for (std::size_t at = results[1].out.find(kHeading); at != std::string::npos;) {
      const std::size_t name = at + kHeading.size();
      const std::size_t body = results[1].out.find('\n', name) + 1;
      const std::size_t next = results[1].out.find(kHeading, body);
      const std::string path = results[1].out.substr(name, body - 1 - name);
      const std::string said = results[1].out.substr(body, next - body);
      if (said.rfind(kError, 0) == 0) {
        fatal = said.substr(kError.size());
      } else if (said != path + " is already converted\n" &&
                 said != path + " is in the bracketed-axes form; nothing to convert\n") {
        listed += path + "\n";
        anyConverted = anyConverted || said.find(" entities\n") != std::string::npos;
      }
      at = next;
    }
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), layout.files));
    std::vector<std::string> args = {"-l", seed % 2 == 0 ? "-j1" : "-j8"};
    if (seed % 3 == 0) args.push_back("-k");
    args.insert(args.end(), layout.args.begin(), layout.args.end());
    RunResult list = RunKorvel(dir.path(), args);
    ASSERT_TRUE(Snapshot(dir.path()) == before) << "the list changed a file";
    EXPECT_EQ(list.out, listed);
    EXPECT_EQ(list.err, fatal);
    EXPECT_EQ(list.status, results[1].status != 0 ? 2 : anyConverted ? 1 : 0);
  }
}

// Under a shortage the batch must not do worse than -j 1: a generated folder among `fillers` more
// old maps is converted one by one and by a batch of `jobs` under the same limits, and both runs
// must print the same and leave the same files. `limits` sets the child's; `mount`, when not empty,
// gives the options of a small file system made for the runs (root only), in which "{inodes}" and
// "{kb}" stand for what the folder takes.
struct Shortage {
  const char* name;
  const char* jobs;  // the batch's
  int fillers;
  RunOptions limits;
  std::string mount;
  int seeds;
};

// Runs `args` in a copy of `files` as the shortage asks; the files afterwards in *after.
RunResult RunShort(const Shortage& shortage, const Files& files,
                   const std::vector<std::string>& args, Files* after) {
  ScratchDir dir;
  RunOptions options = shortage.limits;
  if (shortage.mount.empty()) {
    Lay(dir.path(), files);
    RunResult run = RunKorvel(dir.path(), args, options);
    *after = Snapshot(dir.path());
    return run;
  }
  ScratchDir before;
  Lay(before.path(), files);
  // The folder is laid out on the small file system, and copied out before the namespace goes.
  std::string mount = shortage.mount;
  for (const auto& [word, value] :
       {std::pair<std::string, std::string>{"{inodes}", "$inodes"}, {"{kb}", "$kb"}}) {
    for (std::size_t at; (at = mount.find(word)) != std::string::npos;)
      mount.replace(at, word.size(), value);
  }
  const std::string script =
      "inodes=$(( $(find \"$BEFORE\" -mindepth 1 | wc -l) + 1 ))\n"
      "kb=$(find \"$BEFORE\" -type f -printf '%s\\n' | awk '{k += int(($1 + 4095) / 4096) * 4} "
      "END {print k + 0}')\n"
      "mkdir disk after && mount -t tmpfs -o " +
      mount +
      " tmpfs disk || exit 99\n"
      "cp -a \"$BEFORE\"/. disk/ && cd disk || exit 99\n"
      "\"$@\"; status=$?\n"
      "cp -a . ../after/ || exit 99\n"
      "exit $status\n";
  options.prefix = {
      "unshare", "--mount", "--propagation", "private", "env", "BEFORE=" + before.path(),
      "sh",      "-c",      script,          "sh"};
  RunResult run = RunKorvel(dir.path(), args, options);
  *after = Snapshot(dir / "after");
  return run;
}

class BatchShortage : public testing::TestWithParam<Shortage> {};

TEST_P(BatchShortage, GeneratedRunsMatchTheOneByOneRun) {
  const Shortage& shortage = GetParam();
  if (std::getenv("KORVEL_WRAPPER") != nullptr && *std::getenv("KORVEL_WRAPPER") != 0) {
    GTEST_SKIP() << "the limits would bind $KORVEL_WRAPPER too";
  }
#if defined(__SANITIZE_ADDRESS__)
  if (shortage.limits.addressSpaceLimit >= 0) {
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit a limit on address space";
  }
#endif
  if (const std::string why = WhyNoLimits(shortage.limits); !why.empty()) GTEST_SKIP() << why;
  if (!shortage.mount.empty()) {
    if (const std::string why = WhyNoPrivateMount(); !why.empty()) {
      GTEST_SKIP() << "needs a small file system in a private mount namespace: " << why;
    }
  }
  for (int seed = 1; seed <= shortage.seeds; ++seed) {
    Layout layout = Generate(static_cast<std::uint64_t>(seed));
    Random random{{static_cast<std::uint64_t>(seed) * 7919}};
    std::vector<std::string> args;
    for (int i = 0; i < shortage.fillers; ++i) {
      const std::string name = "m" + std::to_string(i) + ".map";
      layout.files[name] = OldMap(random, 1 + random.Below(4));
      args.push_back(name);
    }
    // The generated maps come late, where the batch holds the most ahead: one may end the run.
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(args.size() * 3 / 4),
                layout.args.begin(), layout.args.end());
    if (shortage.limits.addressSpaceLimit >= 0) {
      // Maps of some megabytes, which the run reads and writes on threads of its own.
      layout.files["big1.map"] = OldMap(random, 40000);
      layout.files["big2.map"] = OldMap(random, 55000);
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(args.size() / 3), "big1.map");
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(args.size() * 2 / 3), "big2.map");
    }
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    RunResult results[2];
    Files after[2];
    const char* const jobs[] = {"-j1", shortage.jobs};
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> all = {jobs[i]};
      all.insert(all.end(), args.begin(), args.end());
      results[i] = RunShort(shortage, layout.files, all, &after[i]);
      if (results[i].status == 99)
        GTEST_SKIP() << "cannot mount a file system here: " << results[i].err;
    }
    ASSERT_TRUE(results[1].out == results[0].out)
        << FirstDifference(results[1].out, results[0].out);
    ASSERT_EQ(results[1].status, results[0].status);
    ASSERT_EQ(results[1].err, "");
    ASSERT_TRUE(SameFiles(after[1], after[0]));
  }
}

void PrintTo(const Shortage& shortage, std::ostream* out) { *out << shortage.name; }

RunOptions Limits(long long openFiles, int inherited, long long addressSpace) {
  RunOptions options;
  options.openFilesLimit = openFiles;
  options.inheritedFiles = inherited;
  options.addressSpaceLimit = addressSpace;
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Batch, BatchShortage,
    testing::Values(
        // A caller's descriptors take room below a low limit.
        Shortage{"FewDescriptorsLeft", "-j8", 300, Limits(96, 20, -1), "", 3},
        // The workers' nameless files take inodes and blocks that the maps' turns need.
        Shortage{"FewInodesLeft", "-j8", 20, Limits(-1, 0, -1), "nr_inodes=$(( {inodes} + 19 ))",
                 6},
        Shortage{"LittleSpaceLeft", "-j8", 20, Limits(-1, 0, -1), "size=$(( {kb} + 40 ))k", 6},
        // Workers' threads and buffers take address space that a large map's turn needs.
        Shortage{"LittleMemory", "-j16", 60, Limits(-1, 0, 300000LL * 1024), "", 8}),
    ByName());

// Memory is no reason to stop: wherever a limit on address space lets korvel start, -j 1 and a
// batch print the same and leave the same files, and once it leaves room for the run's own few
// megabytes, both convert the folder as they do without a limit, lean where they must (no thread
// reads ahead, one buffer each, no batch). The limits go up in steps of a megabyte and a half, from
// where korvel cannot start to past where every thread that reads ahead and every worker fits, so
// that no limit between finds the two runs apart. The limits are dealt out to kLimitParts tests,
// so that they run side by side.
constexpr int kLimitParts = 4;

class EveryMemoryLimit : public testing::TestWithParam<int> {};

TEST_P(EveryMemoryLimit, GivesTheOneByOneRun) {
  const int part = GetParam();
  if (std::getenv("KORVEL_WRAPPER") != nullptr && *std::getenv("KORVEL_WRAPPER") != 0) {
    GTEST_SKIP() << "the limits would bind $KORVEL_WRAPPER too";
  }
  constexpr long long kMegabyte = 1 << 20;
  constexpr long long kFrom = 1 * kMegabyte + kMegabyte / 2;
  constexpr long long kTo = 340 * kMegabyte;
  constexpr long long kStep = kMegabyte + kMegabyte / 2;
  // The program, its libraries and the few megabytes it holds from its start fit well below this.
  constexpr long long kLeanEnough = 16 * kMegabyte;
  {
    ScratchDir dir;
    RunOptions options;
    options.addressSpaceLimit = kTo;
    const RunResult probe = RunKorvel(dir.path(), {"--version"}, options);
    if (probe.status != 0) {
      GTEST_SKIP() << "korvel does not start under a limit on address space (the address "
                      "sanitizer's shadow memory fits none): "
                   << probe.out << probe.err;
    }
  }
  Layout layout = Generate(7);
  Random random{{7 * 7919}};
  // Two maps of several megabytes, which the run reads and writes on threads of its own and the
  // workers convert ahead, before the generated ones (one may end the run).
  layout.files["big1.map"] = OldMap(random, 40000);
  layout.files["big2.map"] = OldMap(random, 55000);
  std::vector<std::string> args = {"-q", "big1.map", "big2.map"};
  args.insert(args.end(), layout.args.begin(), layout.args.end());
  auto run = [&](const char* jobs, long long limit, Files* after) {
    ScratchDir dir;
    Lay(dir.path(), layout.files);
    RunOptions options;
    options.addressSpaceLimit = limit;
    std::vector<std::string> all = {jobs};
    all.insert(all.end(), args.begin(), args.end());
    RunResult result = RunKorvel(dir.path(), all, options);
    *after = Snapshot(dir.path());
    return result;
  };
  Files unlimitedAfter;
  const RunResult unlimited = run("-j1", -1, &unlimitedAfter);
  ASSERT_EQ(unlimitedAfter.at("big1.old"), layout.files.at("big1.map"));
  int step = 0;
  for (long long limit = kFrom; limit <= kTo; limit += kStep, ++step) {
    if (step % kLimitParts != part) continue;
    const char* batch = step % 2 == 0 ? "-j8" : "-j2";
    SCOPED_TRACE(testing::Message() << "a limit of " << limit / 1024 << " KiB, " << batch);
    Files after[2];
    const RunResult results[2] = {run("-j1", limit, &after[0]), run(batch, limit, &after[1])};
    ASSERT_EQ(results[1].out, results[0].out);
    ASSERT_EQ(results[1].err, results[0].err);
    ASSERT_EQ(results[1].status, results[0].status);
    ASSERT_TRUE(SameFiles(after[1], after[0]));
    if (limit == kFrom) {
      ASSERT_NE(results[0].status, unlimited.status) << "the least limit should stop korvel";
    }
    if (limit >= kLeanEnough) {
      ASSERT_EQ(results[0].out, unlimited.out);
      ASSERT_EQ(results[0].status, unlimited.status);
      ASSERT_TRUE(SameFiles(after[0], unlimitedAfter));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Batch, EveryMemoryLimit, testing::Range(0, kLimitParts),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Part" + std::to_string(info.param);
                         });

// Keeping the layout changes what converted maps and temporary files hold, and nothing else: the
// console, the status, the names and the backups are the default conversion's.
TEST(Batch, KeepLayoutRunsSayWhatDefaultRunsSay) {
  const char* wrapper = std::getenv("KORVEL_WRAPPER");
  const int runs = wrapper != nullptr && *wrapper != 0 ? 6 : 100;
  for (int seed = 1001; seed <= 1000 + runs; ++seed) {
    Layout layout = Generate(static_cast<std::uint64_t>(seed));
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    RunResult results[2];
    Files after[2];
    for (int keep = 0; keep < 2; ++keep) {
      ScratchDir dir;
      ASSERT_NO_FATAL_FAILURE(Lay(dir.path(), layout.files));
      std::vector<std::string> args = {"-j8"};
      if (keep == 1) args.push_back("-k");
      args.insert(args.end(), layout.args.begin(), layout.args.end());
      results[keep] = RunKorvel(dir.path(), args);
      after[keep] = Snapshot(dir.path());
    }
    ASSERT_EQ(results[1].out, results[0].out);
    ASSERT_EQ(results[1].status, results[0].status);
    ASSERT_EQ(after[1].size(), after[0].size());
    for (const auto& [name, bytes] : after[0]) {
      ASSERT_EQ(after[1].count(name), 1u) << name;
      const bool untouched = layout.files.count(name) != 0 && layout.files.at(name) == bytes;
      if (untouched || name.ends_with(".old")) {
        ASSERT_EQ(after[1].at(name), bytes) << name;
      }
    }
  }
}

}  // namespace
}  // namespace korvel::test
