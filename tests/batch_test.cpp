// Runs of many maps converted one at a time and by several workers ahead of their turn: generated
// folders of maps of every kind, with stale files, shared stems, names given twice and links
// between maps and backups. Both runs must print the same and leave the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/mapgen.h"
#include "tests/support/support.h"

namespace korvel::test {
namespace {

using Files = std::map<std::string, std::string>;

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

// A map of one of the kinds a folder holds: old, in the new form already, malformed, or one that
// ends the run.
std::string AnyMap(Random& random) {
  switch (random.Below(8)) {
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
  Files files;                    // laid out in name order: links after their targets
  std::vector<std::string> args;  // the run's arguments
};

Layout Generate(std::uint64_t seed) {
  Random random{{seed}};
  Layout layout;
  const char* const stems[] = {"a", "b", "c", "d", "e", "sub/f"};
  layout.files["sub"] = "<dir>";
  std::vector<std::string> names;
  for (const char* stem : stems) {
    if (random.Below(4) == 0) continue;
    std::string map = std::string(stem) + (random.Below(5) == 0 ? ".txt" : ".map");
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

void Lay(const ScratchDir& dir, const Files& files) {
  for (const auto& [name, bytes] : files) {
    if (bytes == "<dir>") {
      ASSERT_EQ(::mkdir((dir / name).c_str(), 0755), 0) << name;
    } else if (bytes.rfind("-> ", 0) == 0) {
      ASSERT_EQ(::symlink(bytes.substr(3).c_str(), (dir / name).c_str()), 0) << name;
    } else {
      WriteFile(dir / name, bytes);
    }
  }
}

TEST(Batch, GeneratedRunsMatchTheOneByOneRun) {
  // Under a wrapper (Valgrind, Wine) every run is slow: a few of the runs show the same.
  const char* wrapper = std::getenv("KORVEL_WRAPPER");
  const int runs = wrapper != nullptr && *wrapper != 0 ? 12 : 300;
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
      ASSERT_NO_FATAL_FAILURE(Lay(dir, layout.files));
      std::vector<std::string> args = {jobs[i]};
      args.insert(args.end(), extra.begin(), extra.end());
      args.insert(args.end(), layout.args.begin(), layout.args.end());
      results[i] = RunKorvel(dir.path(), args);
      after[i] = Snapshot(dir.path());
    }
    ASSERT_EQ(results[1].out, results[0].out);
    ASSERT_EQ(results[1].status, results[0].status);
    ASSERT_EQ(results[1].err, "");
    ASSERT_TRUE(after[1] == after[0]) << "the files differ";
  }
}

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
      ASSERT_NO_FATAL_FAILURE(Lay(dir, layout.files));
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
