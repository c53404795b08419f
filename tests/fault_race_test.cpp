// Races with other programs: korvel held on entering one system call while a second run, an
// editor or another program acts on the same files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/fault.h"

namespace korvel::test {
namespace {

// Another program acting while korvel is held on entering one system call: a second run, an
// editor saving the map, a program removing the temporary file. The action starts once korvel is
// held there and korvel goes on once it is done, so what happens does not depend on the machine.
struct Race {
  const char* name;
  Files before;
  std::vector<std::string> args;
  const char* call;  // korvel is held on entering the `nth` call of `call` of one of its threads
  int nth;
  std::vector<std::string> secondRun;  // the arguments of a second korvel run, if any
  std::string secondOut;               // after the banner
  int secondStatus;
  std::function<void(const ScratchDir&)> meanwhile;  // what else happens, if anything
  std::string out;                                   // the held run's, after the banner
  int status;
  Files after;
};

void PrintTo(const Race& race, std::ostream* out) { *out << race.name; }

void Append(const std::string& path, const std::string& bytes) {
  WriteFile(path, ReadFile(path) + bytes);
}

// An editor's save: a new file renamed over the old name.
void SaveOver(const std::string& path, const std::string& bytes) {
  WriteFile(path + ".saving", bytes);
  ASSERT_EQ(rename((path + ".saving").c_str(), path.c_str()), 0);
}

// A run over a.map, without a backup beside it, held on its converted file's sync while another
// program acts.
Race HeldOnTheConvertedFilesSync(const char* name, std::function<void(const ScratchDir&)> meanwhile,
                                 std::string out, int status, Files after) {
  return {name,
          {{"a.map", kMap}},
          {"a.map"},
          "fsync",
          1,
          {},
          "",
          0,
          std::move(meanwhile),
          std::move(out),
          status,
          std::move(after)};
}

std::vector<Race> Races() {
  const std::string converted = Heading("a.map") + "    2 entities\n";
  const std::string busy = ": another program or run holds it\n";
  const std::string changed =
      Heading("a.map") + "    2 entities\n" +
      "Couldn't replace a.map: it changed while it was being converted; the converted map stays "
      "in a.tmp\n";
  const std::string kEdit = "// saved by an editor\n";
  return {
      {"SecondRunOnTheSameMap",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       "fsync",
       1,
       {"a.map"},
       Heading("a.map") + "Refusing a.map" + busy,
       1,
       nullptr,
       converted,
       0,
       {{"a.map", kConverted}, {"a.old", kMap}}},
      // A dry run shows what the real run would: the same refusal.
      {"DryRunWhileAnotherRunConvertsTheMap",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       "fsync",
       1,
       {"--dry-run", "a.map"},
       Heading("a.map") + "Refusing a.map" + busy,
       1,
       nullptr,
       converted,
       0,
       {{"a.map", kConverted}, {"a.old", kMap}}},
      {"SecondRunThroughASymbolicLink",
       {{"a.map", kMap}, {"b.map", "-> a.map"}},
       {"a.map"},
       "fsync",
       1,
       {"./b.map"},
       Heading("./b.map") + "Refusing ./b.map" + busy,
       1,
       nullptr,
       converted,
       0,
       {{"a.map", kConverted}, {"a.old", kMap}, {"b.map", "-> a.map"}}},
      {"SecondRunThroughAHardLink",
       {{"a.map", kMap}, {"b.map", "=> a.map"}},
       {"a.map"},
       "fsync",
       1,
       {"b.map"},
       Heading("b.map") + "Refusing b.map" + busy,
       1,
       nullptr,
       converted,
       0,
       {{"a.map", kConverted}, {"a.old", kMap}, {"b.map", kMap}}},
      {"SecondRunOnAMapOfTheSameStem",
       {{"a.map", kMap}, {"a.txt", kOtherMap}},
       {"a.map"},
       "fsync",
       1,
       {"a.txt"},
       Heading("a.txt") + "Refusing a.txt: another program or run holds a.tmp\n",
       1,
       nullptr,
       converted,
       0,
       {{"a.map", kConverted}, {"a.old", kMap}, {"a.txt", kOtherMap}}},
      {"MapSavedByAnotherProgramDuringTheConversion",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       "fsync",
       1,
       {},
       "",
       0,
       [=](const ScratchDir& dir) { SaveOver(dir / "a.map", kEdit + kMap); },
       changed,
       1,
       {{"a.map", kEdit + kMap}, {"a.old", kPrevious}, {"a.tmp", kConverted}}},
      {"MapWrittenInPlaceDuringTheConversion",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       "fsync",
       1,
       {},
       "",
       0,
       [=](const ScratchDir& dir) { Append(dir / "a.map", kEdit); },
       changed,
       1,
       {{"a.map", kMap + kEdit}, {"a.old", kPrevious}, {"a.tmp", kConverted}}},
      // Held after its length was measured (at its lock, which follows), before it is read.
      {"MapAppendedToWhileItIsLoaded",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       "flock",
       1,
       {},
       "",
       0,
       [=](const ScratchDir& dir) { Append(dir / "a.map", kEdit); },
       Heading("a.map") + Fatal("File read failure"),
       1,
       {{"a.map", kMap + kEdit}, {"a.old", kPrevious}}},
      // Cut short by another program after the first part of it was converted and written.
      {"MapCutShortDuringTheConversion",
       {{"a.map", LargeMap()}, {"a.old", kPrevious}},
       {"a.map"},
       "write",
       1,
       {},
       "",
       0,
       [](const ScratchDir& dir) { ASSERT_EQ(truncate((dir / "a.map").c_str(), 1000), 0); },
       Heading("a.map") + Fatal("File read failure"),
       1,
       {{"a.map", LargeMap().substr(0, 1000)}, {"a.old", kPrevious}}},
      // Held on its lock, the map opened: another run converts the map meanwhile, and this one
      // then finds at the map's name the converted file, which it opens again and leaves as it is.
      {"MapReplacedByAnotherRunBetweenItsOpeningAndItsLock",
       {{"a.map", kMap}},
       {"a.map"},
       "flock",
       1,
       {"a.map"},
       converted,
       0,
       nullptr,
       Heading("a.map") + "a.map is already converted\n",
       0,
       {{"a.map", kConverted}, {"a.old", kMap}}},
      // Held on the converted file's sync where no backup stood: what comes at the backup's name
      // meanwhile, or at the map's, is met as if it had stood there when the backup is made.
      HeldOnTheConvertedFilesSync(
          "BackupNameMadeALinkToTheMapDuringTheConversion",
          [](const ScratchDir& dir) { ASSERT_EQ(symlink("a.map", (dir / "a.old").c_str()), 0); },
          converted + "Couldn't replace a.map: a.old is now the map itself under another name; "
                      "the converted map stays in a.tmp\n",
          1, {{"a.map", kMap}, {"a.old", "-> a.map"}, {"a.tmp", kConverted}}),
      HeldOnTheConvertedFilesSync(
          "BackupNameTakenByAnotherFileDuringTheConversion",
          [=](const ScratchDir& dir) { WriteFile(dir / "a.old", kPrevious); }, converted, 0,
          {{"a.map", kConverted}, {"a.old", kMap}}),
      HeldOnTheConvertedFilesSync(
          "MapWithoutBackupSavedByAnotherProgramDuringTheConversion",
          [=](const ScratchDir& dir) { SaveOver(dir / "a.map", kEdit + kMap); }, changed, 1,
          {{"a.map", kEdit + kMap}, {"a.tmp", kConverted}}),
      // Held on the directory's sync after the backup's link; the map is not replaced without
      // its backup, and the console says only that.
      {"BackupRemovedBeforeTheRename",
       {{"a.map", kMap}},
       {"a.map"},
       "fsync",
       2,
       {},
       "",
       0,
       [](const ScratchDir& dir) {
         ASSERT_TRUE(Exists(dir / "a.old")) << "held before the backup's link";
         ASSERT_EQ(unlink((dir / "a.old").c_str()), 0);
       },
       converted + "Couldn't replace a.map: the converted map stays in a.tmp\n",
       1,
       {{"a.map", kMap}, {"a.tmp", kConverted}}},
      // Held on the last step, which puts the converted file at the map's name once every check
      // has passed: a save or a write made then is found in what that step takes out, and put
      // back. The backup is the map as it was converted, a second name of its file.
      {"MapSavedByAnotherProgramJustBeforeTheRename",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       "renameat2",
       1,
       {},
       "",
       0,
       [=](const ScratchDir& dir) { SaveOver(dir / "a.map", kEdit + kMap); },
       changed,
       1,
       {{"a.map", kEdit + kMap}, {"a.old", kMap}, {"a.tmp", kConverted}}},
      {"MapWrittenInPlaceJustBeforeTheRename",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       "renameat2",
       1,
       {},
       "",
       0,
       [=](const ScratchDir& dir) { Append(dir / "a.map", kEdit); },
       changed,
       1,
       {{"a.map", kMap + kEdit}, {"a.old", kMap + kEdit}, {"a.tmp", kConverted}}},
      {"TemporaryFileRemovedBeforeTheRename",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       "renameat2",
       1,
       {},
       "",
       0,
       [](const ScratchDir& dir) { ASSERT_EQ(unlink((dir / "a.tmp").c_str()), 0); },
       converted +
           "Couldn't replace a.map: a.tmp was changed by another program; the map is untouched\n",
       1,
       {{"a.map", kMap}}},
  };
}

class RaceScenario : public testing::TestWithParam<Race> {};

TEST_P(RaceScenario, NothingIsLostAndTheConsoleSaysWhatHappened) {
  const Race& race = GetParam();
  if (Wrapped()) GTEST_SKIP() << "the calls held would be those of $KORVEL_WRAPPER too";
  if (const std::string why = WhyNoHolding(); !why.empty()) {
    GTEST_SKIP() << "needs to hold korvel on a system call: " << why;
  }
  ScratchDir dir;
  Lay(dir.path(), race.before);
  HeldCall hold(race.call, race.nth);
  RunOptions options;
  options.prefix = hold.Prefix();
  options.killAfterMicroseconds = 60'000'000;  // a run that is never let go fails, not hangs
  RunResult held;
  std::thread first([&] { held = RunKorvel(dir.path(), race.args, options); });
  const std::string reached = hold.AwaitHeld();
  SCOPED_TRACE("held on " + reached);
  if (!reached.empty() && race.meanwhile) race.meanwhile(dir);
  RunResult second;
  if (!reached.empty() && !race.secondRun.empty()) second = RunKorvel(dir.path(), race.secondRun);
  hold.Release();
  first.join();
  ASSERT_NE(reached, "") << "korvel never reached call " << race.nth << " of " << race.call << ": "
                         << held.out << held.err;

  EXPECT_EQ(held.out, kBanner + race.out);
  EXPECT_EQ(held.err, "");
  EXPECT_EQ(held.status, race.status);
  if (!race.secondRun.empty()) {
    EXPECT_EQ(second.out, kBanner + race.secondOut);
    EXPECT_EQ(second.status, race.secondStatus);
  }
  EXPECT_EQ(Snapshot(dir.path()), race.after);
}

INSTANTIATE_TEST_SUITE_P(Faults, RaceScenario, testing::ValuesIn(Races()), ByName());

}  // namespace
}  // namespace korvel::test
