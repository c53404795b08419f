// A map's turn in a run whose workers convert maps ahead: what a worker made stands for the turn
// only while the map is the file, untouched, that the worker read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tool/options.h"
#include "tool/run.h"

namespace korvel::test {
namespace {

const std::string kWorld =
    "{\n\"classname\" \"worldspawn\"\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 1\n}\n}\n";
const std::string kWorldConverted =
    "{\r\n{\r\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 90 -1 1\r\n}\r\n"
    "\"classname\" \"worldspawn\"\r\n}\r\n";
const std::string kLight = "{\n\"classname\" \"light\"\n}\n";
const std::string kLightConverted = "{\r\n\"classname\" \"light\"\r\n}\r\n";

// Runs the words of a command line (the program's name first) with `hooks`; what it printed in
// *out.
int RunCapturing(std::vector<std::string> words, const RunHooks& hooks, std::string* out) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const Options options = ReadOptions(static_cast<int>(words.size()), argv.data());
  testing::internal::CaptureStdout();
  const int status = RunConversions(options, hooks);
  *out = testing::internal::GetCapturedStdout();
  return status;
}

struct LaterSave {
  const char* name;
  // What another program does to the map between the worker's conversion and the map's turn.
  std::function<void(const std::string& map, const std::string& text)> save;
};
void PrintTo(const LaterSave& save, std::ostream* out) { *out << save.name; }

class MapSavedAfterItsWorker : public testing::TestWithParam<LaterSave> {};

// The newer save is converted and kept as the backup; the worker's conversion of the older text
// replaces nothing.
TEST_P(MapSavedAfterItsWorker, IsConvertedAsItStandsAtItsTurn) {
  ScratchDir dir;
  const std::string first = dir / "a.map";
  const std::string second = dir / "b.map";
  WriteFile(first, kWorld);
  WriteFile(second, kWorld);
  const std::string saved = kWorld + kLight;

  std::mutex mutex;
  std::condition_variable done;
  bool secondPrepared = false;
  bool turnHadResult = false;
  RunHooks hooks;
  hooks.prepared = [&](std::size_t index) {
    if (index != 1) return;
    std::lock_guard<std::mutex> lock(mutex);
    secondPrepared = true;
    done.notify_all();
  };
  hooks.turn = [&](std::size_t index, bool prepared) {
    if (index == 0) {
      // The first map's turn waits until a worker has converted the second.
      std::unique_lock<std::mutex> lock(mutex);
      done.wait(lock, [&] { return secondPrepared; });
    } else {
      turnHadResult = prepared;
      GetParam().save(second, saved);
    }
  };
  std::string out;
  const int status = RunCapturing({"korvel", "-j2", first, second}, hooks, &out);

  ASSERT_TRUE(turnHadResult) << "no worker's result was taken at the second map's turn";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            kBanner + Heading(first) + "    1 entities\n" + Heading(second) + "    2 entities\n");
  EXPECT_TRUE(SameFiles(Snapshot(dir.path()), {{"a.map", kWorldConverted},
                                               {"a.old", kWorld},
                                               {"b.map", kWorldConverted + kLightConverted},
                                               {"b.old", saved}}));
}

INSTANTIATE_TEST_SUITE_P(
    Turns, MapSavedAfterItsWorker,
    testing::Values(
        // The same file written again, as an editor that saves in place does.
        LaterSave{"WrittenInPlace",
                  [](const std::string& map, const std::string& text) { WriteFile(map, text); }},
        // Another file put at the map's name, as an editor that saves by a rename does.
        LaterSave{"SavedOverByARename",
                  [](const std::string& map, const std::string& text) {
                    WriteFile(map + ".new", text);
                    ASSERT_EQ(std::rename((map + ".new").c_str(), map.c_str()), 0);
                  }}),
    ByName());

// A file put at a map's temporary name after -r listed its folder, before the map's turn, is met
// as one that stood there from the start: a stale one goes, another run's is not touched.
TEST(TemporaryNameTakenAfterTheListing, IsMetAsTheTurnMakesTheFile) {
  for (const char* taker : {"a stale file", "another run"}) {
    SCOPED_TRACE(taker);
    const bool held = std::string(taker) == "another run";
    ScratchDir dir;
    Lay(dir.path(), {{"a.map", kWorld}, {"b.map", kWorld}});
    int holder = -1;
    RunHooks hooks;
    hooks.turn = [&](std::size_t index, bool) {
      if (index != 1) return;
      WriteFile(dir / "b.tmp", "stale\n");
      if (held) {
        holder = open((dir / "b.tmp").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
      }
    };
    std::string out;
    const int status = RunCapturing({"korvel", "-j1", "-r", dir.path()}, hooks, &out);
    if (holder >= 0) close(holder);

    const std::string second = dir / "b.map";
    EXPECT_EQ(status, held ? 1 : 0);
    EXPECT_NE(out.find("--------------\n" + second + "\n" +
                       (held ? "Refusing " + second + ": another program or run holds " +
                                   (dir / "b.tmp") + "\n"
                             : std::string("    1 entities\n"))),
              std::string::npos)
        << out;
    Files expected = {{"a.map", kWorldConverted}, {"a.old", kWorld}};
    if (held) {
      expected.insert({{"b.map", kWorld}, {"b.tmp", "stale\n"}});
    } else {
      expected.insert({{"b.map", kWorldConverted}, {"b.old", kWorld}});
    }
    EXPECT_TRUE(SameFiles(Snapshot(dir.path()), expected));
  }
}

}  // namespace
}  // namespace korvel::test
