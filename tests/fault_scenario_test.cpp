// Faults caused for real while korvel converts maps: a full disk, directories it may not write,
// links planted at its names, names that collide, files that are not maps, and kills at any
// instant. After each, every file in the directory is compared byte for byte: a map is either
// untouched at its own name or converted there with its previous version at "<stem>.old".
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

#include "tests/fault_scenarios.h"
#include "tests/support/fault.h"

namespace korvel::test {
namespace {

std::vector<Scenario> AllScenarios() {
  std::vector<Scenario> all = SystemFaultScenarios();
  std::vector<Scenario> names = NameScenarios();
  all.insert(all.end(), names.begin(), names.end());
  return all;
}

// `err` without the line strace writes when a relative name given to -P (".", "a.tmp") resolves
// to a whole path: a name as korvel gives it is the one strace matches.
std::string WithoutPathResolution(const std::string& err) {
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("strace: Requested path ", 0) != 0) kept += line + "\n";
  }
  return kept;
}

// Whether strace's options `strace` pick a call made on a descriptor by the path it names (-P with
// read, write, fsync...), which strace finds through /proc; calls that take a path match as given.
bool PicksCallsOnDescriptorsByPath(const std::vector<std::string>& strace) {
  if (std::find(strace.begin(), strace.end(), "-P") == strace.end()) return false;
  static const std::set<std::string> kTakingPaths = {
      "open",      "openat",   "creat",     "stat",     "lstat", "newfstatat",
      "fstatat64", "statx",    "unlink",    "unlinkat", "link",  "linkat",
      "rename",    "renameat", "renameat2", "mkdir",    "rmdir"};
  for (const std::string& option : strace) {
    if (option.rfind("inject=", 0) != 0) continue;
    const std::string calls = option.substr(7, option.find(':') - 7);
    for (std::size_t at = 0; at <= calls.size();) {
      const std::size_t comma = std::min(calls.find(',', at), calls.size());
      std::string call = calls.substr(at, comma - at);
      if (call.rfind('?', 0) == 0) call.erase(0, 1);  // "?call": the call where the system has it
      if (kTakingPaths.count(call) == 0) return true;
      at = comma + 1;
    }
  }
  return false;
}

class FaultScenario : public testing::TestWithParam<Scenario> {};

TEST_P(FaultScenario, LeavesEveryFileWholeAndSaysWhatHappened) {
  const Scenario& scenario = GetParam();
  bool root = geteuid() == 0;
  RunOptions options;
  if (Wrapped() && (!scenario.strace.empty() || scenario.fileSizeLimit >= 0)) {
    GTEST_SKIP() << "the fault would strike the program in $KORVEL_WRAPPER as well";
  }
  if ((scenario.needs & kRoot) && !root) GTEST_SKIP() << "needs root to lay another user's files";
  if (scenario.needs & kDeviceNode) {
    if (const std::string why = WhyNoDeviceNodes(); !why.empty()) GTEST_SKIP() << why;
  }
  if (scenario.needs & kStrace) {
    if (const std::string why = WhyNoTracing(PicksCallsOnDescriptorsByPath(scenario.strace));
        !why.empty()) {
      GTEST_SKIP() << "needs strace to make system calls fail: " << why;
    }
    options.prefix = StracePrefix(scenario.strace);
  }
  if ((scenario.needs & kUnprivileged) && root) {
    // Root ignores permission bits, so the run drops to an unprivileged user for them to bind.
    if (!CanRunUnprivileged()) {
      GTEST_SKIP() << "running as root, and korvel cannot be run as an unprivileged user here "
                      "(no setpriv, or the build is out of its reach)";
    }
    options.prefix = kUnprivilegedPrefix;
  }
  options.fileSizeLimit = scenario.fileSizeLimit;
  if (const std::string why = WhyNoLimits(options); !why.empty()) GTEST_SKIP() << why;
  options.killAfterMicroseconds = 60'000'000;  // a run that blocks (on a FIFO, say) fails

  // One map at a time, and with several maps converted ahead of their turn: the same result.
  const std::vector<std::string> prefix = options.prefix;
  for (const char* jobs : {"-j1", "-j8"}) {
    SCOPED_TRACE(jobs);
    ScratchDir dir;
    Lay(dir.path(), scenario.before);
    // strace names files by whole paths; "{dir}" stands for the scratch directory.
    options.prefix = prefix;
    for (std::string& word : options.prefix) {
      if (word.rfind("{dir}", 0) == 0) word = dir.path() + word.substr(5);
    }
    if (scenario.needs & kUnprivileged) chmod(dir.path().c_str(), 0755);
    if (!scenario.lockedDirectory.empty()) {
      ASSERT_EQ(chmod((dir / scenario.lockedDirectory).c_str(), scenario.lockedMode), 0);
    }
    std::vector<std::string> args = {jobs};
    args.insert(args.end(), scenario.args.begin(), scenario.args.end());
    RunResult run = RunKorvel(dir.path(), args, options);
    if (!scenario.lockedDirectory.empty()) chmod((dir / scenario.lockedDirectory).c_str(), 0755);

    EXPECT_EQ(run.out, kBanner + scenario.out);
    EXPECT_EQ(WithoutPathResolution(run.err), "");
    EXPECT_EQ(run.status, scenario.status);
    EXPECT_TRUE(SameFiles(Snapshot(dir.path()), scenario.after));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultScenario, testing::ValuesIn(AllScenarios()), ByName());

}  // namespace
}  // namespace korvel::test
