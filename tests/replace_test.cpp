// The replacement protocol called directly on files in a scratch directory: where each name ends,
// from the older backup and from what a run cut off leaves, and the checks before each change.
#include "tool/replace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/support.h"

namespace korvel::test {
namespace {

const std::string kMapText = "the map";
const std::string kConversion = "its conversion";
const std::string kOlder = "the older backup";

// A map at `dir`/a.map, its conversion open at a.tmp, and what the protocol is to expect of them.
struct Prepared {
  std::string path, backup, temp;
  platform::File map, converted;
  ReplaceExpected expected;
};

Prepared Prepare(const ScratchDir& dir, const std::string& stem = "a") {
  Prepared p{dir / (stem + ".map"), dir / (stem + ".old"), dir / (stem + ".tmp"), {}, {}, {}};
  int error = 0;
  p.map = platform::OpenForReading(p.path.c_str(), &error);
  p.converted = platform::CreateExclusive(p.temp.c_str(), &error);
  EXPECT_TRUE(p.map.IsOpen() && p.converted.IsOpen()) << platform::ErrorText(error);
  EXPECT_TRUE(platform::WriteAll(p.converted, kConversion.data(), kConversion.size(), &error));
  EXPECT_TRUE(platform::Describe(p.converted, &p.expected.replacement, &error));
  EXPECT_TRUE(platform::Describe(p.map, &p.expected.map, &error));
  EXPECT_TRUE(platform::LookAtEntry(p.path.c_str(), &p.expected.mapEntry, &error));
  return p;
}

struct Case {
  const char* name;
  Files before;                                 // beside a.map, which holds kMapText
  std::function<void(const ScratchDir&)> then;  // done after the conversion was made
  ReplaceResult result;
  Files after;
};

TEST(Replace, EndsWithEachNameWhereItShould) {
  const Files replaced = {{"a.map", kConversion}, {"a.old", kMapText}};
  const std::vector<Case> cases = {
      {"NoOlderBackup", {}, nullptr, ReplaceResult::kReplaced, replaced},
      {"OlderBackupReplacedOnlyByTheNewOne",
       {{"a.old", kOlder}},
       nullptr,
       ReplaceResult::kReplaced,
       replaced},
      // A run cut off after linking the new backup, before moving it over the older one.
      {"LinkLeftByARunCutOffIsTaken",
       {{"a.old", kOlder}},
       [](const ScratchDir& dir) {
         ASSERT_EQ(link((dir / "a.map").c_str(), (dir / "a.old.new").c_str()), 0);
       },
       ReplaceResult::kReplaced,
       replaced},
      // Another file at the link's name stays; the older backup then goes before the link.
      {"OtherFileAtTheLinksNameStays",
       {{"a.old", kOlder}, {"a.old.new", "someone's file"}},
       nullptr,
       ReplaceResult::kReplaced,
       {{"a.map", kConversion}, {"a.old", kMapText}, {"a.old.new", "someone's file"}}},
      {"BackupAlreadyASecondNameOfTheMap",
       {},
       [](const ScratchDir& dir) {
         ASSERT_EQ(link((dir / "a.map").c_str(), (dir / "a.old").c_str()), 0);
       },
       ReplaceResult::kReplaced,
       replaced},
      // Saved over by another program after the conversion: nothing moves, the older backup stays.
      {"MapSavedMeanwhile",
       {{"a.old", kOlder}},
       [](const ScratchDir& dir) {
         WriteFile(dir / "a.new", "a newer save");
         ASSERT_EQ(rename((dir / "a.new").c_str(), (dir / "a.map").c_str()), 0);
       },
       ReplaceResult::kMapChanged,
       {{"a.map", "a newer save"}, {"a.old", kOlder}, {"a.tmp", kConversion}}},
      {"ConversionRemovedMeanwhile",
       {{"a.old", kOlder}},
       [](const ScratchDir& dir) { ASSERT_EQ(unlink((dir / "a.tmp").c_str()), 0); },
       ReplaceResult::kReplacementGone,
       {{"a.map", kMapText}, {"a.old", kOlder}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteFile(dir / "a.map", kMapText);
    for (const auto& [name, bytes] : c.before) WriteFile(dir / name, bytes);
    Prepared p = Prepare(dir);
    if (c.then) {
      ASSERT_NO_FATAL_FAILURE(c.then(dir));
    }
    EXPECT_EQ(ReplaceKeepingBackup(p.path.c_str(), p.backup.c_str(), p.temp.c_str(), p.map,
                                   p.converted, p.expected),
              c.result);
    EXPECT_FALSE(p.map.IsOpen() || p.converted.IsOpen()) << "the handles are let go";
    EXPECT_EQ(Snapshot(dir.path()), c.after);
  }
}

// A backup name as long as the file system takes leaves no room for the link's own: the older
// backup then goes just before the link, and the map is replaced all the same.
TEST(Replace, BackupNameWithoutRoomForTheLinksName) {
  ScratchDir dir;
  if (pathconf(dir.path().c_str(), _PC_NAME_MAX) != 255) {
    GTEST_SKIP() << "the scratch directory's file system takes names of another length";
  }
  const std::string stem = std::string(251, 's');  // "<stem>.old" is 255 bytes
  WriteFile(dir / (stem + ".map"), kMapText);
  WriteFile(dir / (stem + ".old"), kOlder);
  Prepared p = Prepare(dir, stem);
  EXPECT_EQ(ReplaceKeepingBackup(p.path.c_str(), p.backup.c_str(), p.temp.c_str(), p.map,
                                 p.converted, p.expected),
            ReplaceResult::kReplaced);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{stem + ".map", kConversion}, {stem + ".old", kMapText}}));
}

// In two steps, as a batch makes them: the backup's link first, then, unless its sync failed, the
// converted file at the map's name.
TEST(Replace, InTwoStepsTheLinkGoesAgainWhereItsSyncFailed) {
  for (const bool synced : {true, false}) {
    SCOPED_TRACE(synced ? "synced" : "sync failed");
    ScratchDir dir;
    WriteFile(dir / "a.map", kMapText);
    WriteFile(dir / "a.old", kOlder);
    Prepared p = Prepare(dir);
    const BackupLink link =
        LinkBackup(p.path.c_str(), p.backup.c_str(), p.temp.c_str(), p.expected);
    ASSERT_TRUE(link.linked);
    EXPECT_EQ(Snapshot(dir.path()),
              (Files{{"a.map", kMapText}, {"a.old", kMapText}, {"a.tmp", kConversion}}));
    const ReplaceResult result = ReplaceAfterLink(p.path.c_str(), p.backup.c_str(), p.temp.c_str(),
                                                  p.map, p.converted, p.expected, synced, true);
    if (synced) {
      EXPECT_EQ(result, ReplaceResult::kReplaced);
      EXPECT_EQ(Snapshot(dir.path()), (Files{{"a.map", kConversion}, {"a.old", kMapText}}));
    } else {
      // No second name of the map passes for a copy of it.
      EXPECT_EQ(result, ReplaceResult::kNotReplaced);
      EXPECT_EQ(Snapshot(dir.path()), (Files{{"a.map", kMapText}, {"a.tmp", kConversion}}));
    }
  }
}

}  // namespace
}  // namespace korvel::test
