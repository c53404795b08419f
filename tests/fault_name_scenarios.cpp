// Fault scenarios of the names korvel meets: maps named through symbolic links, maps of one stem,
// second names of a map, backups and temporary files of earlier runs, and what a dry run says
// of each.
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

// A converted map whose first face line stands past its first 64 KiB, after 2,000 point entities.
const std::string& LateConverted() {
  static const std::string map = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
      text +=
          "{\r\n\"classname\" \"light\"\r\n\"origin\" \"" + std::to_string(i) + " 0 0\"\r\n}\r\n";
    }
    return text + "{\r\n{\r\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 90 -1 1\r\n}\r\n}\r\n";
  }();
  return map;
}

}  // namespace

std::vector<Scenario> NameScenarios() {
  return {
      // No backup was made for the first, so the second may take the name.
      {"FirstOfTwoMapsThatShareAStemFailsToParse",
       {{"e1.map", kMalformedMap}, {"e1.txt", kMap}},
       {"e1.map", "e1.txt"},
       Heading("e1.map") + "Error parsing e1.map\n" + Heading("e1.txt") + "    2 entities\n",
       1,
       {{"e1.map", kMalformedMap}, {"e1.txt", kConverted}, {"e1.old", kMap}}},
      // A map named through a symbolic link: the link's name takes the converted map, and the
      // link, still leading to the original, becomes the backup; with name swaps or without.
      {"MapNamedThroughASymbolicLink",
       {{"real.map", kMap}, {"e1.map", "-> real.map"}},
       {"e1.map"},
       Heading("e1.map") + "    2 entities\n",
       0,
       {{"real.map", kMap}, {"e1.map", kConverted}, {"e1.old", "-> real.map"}}},
      {"MapNamedThroughASymbolicLinkWithoutNameSwaps",
       {{"real.map", kMap}, {"e1.map", "-> real.map"}},
       {"e1.map"},
       Heading("e1.map") + "    2 entities\n",
       0,
       {{"real.map", kMap}, {"e1.map", kConverted}, {"e1.old", "-> real.map"}},
       kStrace,
       {"-e", "inject=renameat2:error=EINVAL"}},
      // A stale temporary file or an older backup that a later map of the run leads to is that
      // map: it stays, and the map whose turn would delete it is refused, dry or not.
      {"LaterMapThroughALinkToAnEarlierMapsTemporaryFile",
       {{"a.map", kMap}, {"a.tmp", kOtherMap}, {"b.map", "-> a.tmp"}},
       {"a.map", "b.map"},
       Heading("a.map") + "Refusing a.map: a.tmp is b.map, a map named in this run\n" +
           Heading("b.map") + "    1 entities\n",
       1,
       {{"a.map", kMap}, {"a.tmp", kOtherMap}, {"b.map", kOtherConverted}, {"b.old", "-> a.tmp"}}},
      {"LaterMapThroughALinkToAnEarlierMapsBackup",
       {{"a.map", kMap}, {"a.old", kOtherMap}, {"b.map", "-> a.old"}},
       {"a.map", "b.map"},
       Heading("a.map") + "Refusing a.map: a.old is b.map, a map named in this run\n" +
           Heading("b.map") + "    1 entities\n",
       1,
       {{"a.map", kMap}, {"a.old", kOtherMap}, {"b.map", kOtherConverted}, {"b.old", "-> a.old"}}},
      {"DryRunOfALaterMapThroughALinkToAnEarlierMapsTemporaryFile",
       {{"a.map", kMap}, {"a.tmp", kOtherMap}, {"b.map", "-> a.tmp"}},
       {"-n", "a.map", "b.map"},
       Heading("a.map") + "Refusing a.map: a.tmp is b.map, a map named in this run\n" +
           Heading("b.map") + "    1 entities\n",
       1,
       {{"a.map", kMap}, {"a.tmp", kOtherMap}, {"b.map", "-> a.tmp"}}},
      // The same command again: b.map was converted through its link, which is now its backup.
      {"SecondRunKeepsWhatALinkedBackupLeadsTo",
       {{"a.map", kOtherMap}, {"a.tmp", kMap}, {"b.map", kConverted}, {"b.old", "-> a.tmp"}},
       {"a.map", "b.map"},
       Heading("a.map") + "Refusing a.map: a.tmp holds the previous version of b.map\n" +
           Heading("b.map") + "b.map is already converted\n",
       1,
       {{"a.map", kOtherMap}, {"a.tmp", kMap}, {"b.map", kConverted}, {"b.old", "-> a.tmp"}}},
      // The same command again, after a run that converted a.map and refused a.txt: a.old is
      // a.map's original, whether a.map is named or stands beside a.txt.
      {"SameCommandAgainKeepsTheBackupOfAConvertedMapOfTheStem",
       {{"a.map", kConverted}, {"a.old", kMap}, {"a.txt", kOtherMap}},
       {"a.map", "a.txt"},
       Heading("a.map") + "a.map is already converted\n" + Heading("a.txt") +
           "Refusing a.txt: a.old holds the previous version of a.map\n",
       1,
       {{"a.map", kConverted}, {"a.old", kMap}, {"a.txt", kOtherMap}}},
      {"MapBesideAConvertedMapOfItsStem",
       {{"a.map", kConverted}, {"a.old", kMap}, {"a.txt", kOtherMap}},
       {"-n", "a.txt"},
       Heading("a.txt") + "Refusing a.txt: a.old holds the previous version of a.map\n",
       1,
       {{"a.map", kConverted}, {"a.old", kMap}, {"a.txt", kOtherMap}}},
      // A map of the stem that is still in the old form has no backup there to keep.
      {"MapBesideAnUnconvertedMapOfItsStem",
       {{"a.map", kMap}, {"a.old", kPrevious}, {"a.txt", kMap}},
       {"a.txt"},
       Heading("a.txt") + "    2 entities\n",
       0,
       {{"a.map", kMap}, {"a.old", kMap}, {"a.txt", kConverted}}},
      // A later walk over a folder where a map of the stem, of any extension or none, was
      // converted before: its backup stays, dry or not.
      {"WalkOverAFolderWhereAMapOfTheStemWasConverted",
       {{"sub", "<dir>"}, {"sub/a.txt", kConverted}, {"sub/a.old", kMap}, {"sub/a.map", kOtherMap}},
       {"-r", "sub"},
       Heading("sub/a.map") + "Refusing sub/a.map: sub/a.old holds the previous version of " +
           "sub/a.txt\n",
       1,
       {{"sub", "<dir>"},
        {"sub/a.txt", kConverted},
        {"sub/a.old", kMap},
        {"sub/a.map", kOtherMap}}},
      {"WalkOverAFolderWhereAMapOfTheStemWithoutFacesWasConverted",
       {{"a.txt", kOtherConverted}, {"a.old", kMap}, {"a.map", kMap}},
       {"-r", "."},
       Heading("./a.map") + "Refusing ./a.map: ./a.old holds the previous version of ./a.txt\n",
       1,
       {{"a.txt", kOtherConverted}, {"a.old", kMap}, {"a.map", kMap}}},
      {"DryRunBesideAConvertedMapWithoutExtension",
       {{"b", kConverted}, {"b.old", kMap}, {"b.tmp", kConverted}, {"b.map", kOtherMap}},
       {"-n", "b.map"},
       Heading("b.map") + "Refusing b.map: b.old holds the previous version of b\n",
       1,
       {{"b", kConverted}, {"b.old", kMap}, {"b.tmp", kConverted}, {"b.map", kOtherMap}}},
      // A backup name that is another name of an earlier map's file holds, once that map is
      // converted, its previous version: the dry run says so as the real run does.
      {"BackupNameThatIsAnotherNameOfAnEarlierMap",
       {{"a.map", kMap}, {"b.map", kOtherMap}, {"b.old", "=> a.map"}},
       {"a.map", "b.map"},
       Heading("a.map") + "    2 entities\n" + Heading("b.map") +
           "Refusing b.map: b.old holds the previous version of a.map\n",
       1,
       {{"a.map", kConverted}, {"a.old", kMap}, {"b.map", kOtherMap}, {"b.old", kMap}}},
      {"DryRunOfABackupNameThatIsAnotherNameOfAnEarlierMap",
       {{"a.map", kMap}, {"b.map", kOtherMap}, {"b.old", "=> a.map"}},
       {"-n", "a.map", "b.map"},
       Heading("a.map") + "    2 entities\n" + Heading("b.map") +
           "Refusing b.map: b.old holds the previous version of a.map\n",
       1,
       {{"a.map", kMap}, {"b.map", kOtherMap}, {"b.old", kMap}}},
      // The backup at h.old was made for h.map, the name that made it.
      {"SecondNameOfAMapGivenTwice",
       {{"a.map", kMap}, {"h.map", "=> a.map"}},
       {"a.map", "h.map", "h.map"},
       Heading("a.map") + "    2 entities\n" + Heading("h.map") + "    2 entities\n" +
           Heading("h.map") + "Refusing h.map: h.old holds the previous version of h.map\n",
       1,
       {{"a.map", kConverted}, {"a.old", kMap}, {"h.map", kConverted}, {"h.old", kMap}}},
      {"DryRunOfASecondNameOfAMapGivenTwice",
       {{"a.map", kMap}, {"h.map", "=> a.map"}},
       {"-n", "a.map", "h.map", "h.map"},
       Heading("a.map") + "    2 entities\n" + Heading("h.map") + "    2 entities\n" +
           Heading("h.map") + "Refusing h.map: h.old holds the previous version of h.map\n",
       1,
       {{"a.map", kMap}, {"h.map", kMap}}},
      // A link to the backup an earlier map of the run makes would convert that backup.
      {"LaterMapThroughALinkToTheBackupAnEarlierMapMakes",
       {{"a.map", kMap}, {"b.map", "-> a.old"}},
       {"a.map", "b.map"},
       Heading("a.map") + "    2 entities\n" + Heading("b.map") +
           "Refusing b.map: it leads to a.old, the previous version of a.map\n",
       1,
       {{"a.map", kConverted}, {"a.old", kMap}, {"b.map", "-> a.old"}}},
      {"DryRunOfALaterMapThroughALinkToTheBackupAnEarlierMapMakes",
       {{"a.map", kMap}, {"b.map", "-> a.old"}},
       {"-n", "a.map", "b.map"},
       Heading("a.map") + "    2 entities\n" + Heading("b.map") +
           "Refusing b.map: it leads to a.old, the previous version of a.map\n",
       1,
       {{"a.map", kMap}, {"b.map", "-> a.old"}}},
      // A link to a map converted earlier in the run reads its conversion.
      {"DryRunOfALinkToAMapConvertedEarlier",
       {{"a.map", kMap}, {"b.map", "-> a.map"}},
       {"-n", "a.map", "b.map"},
       Heading("a.map") + "    2 entities\n" + Heading("b.map") + "b.map is already converted\n",
       0,
       {{"a.map", kMap}, {"b.map", "-> a.map"}}},
      // A stem whose temporary name is longer than the file system takes.
      {"TemporaryNameTooLong",
       {{std::string(253, 's') + ".m", kMap}},
       {std::string(253, 's') + ".m"},
       Heading(std::string(253, 's') + ".m") +
           Fatal("Couldn't write to " + std::string(253, 's') + ".tmp"),
       1,
       {{std::string(253, 's') + ".m", kMap}}},
      {"DryRunOfATemporaryNameTooLong",
       {{std::string(253, 's') + ".m", kMap}},
       {"-n", std::string(253, 's') + ".m"},
       Heading(std::string(253, 's') + ".m") +
           Fatal("Couldn't write to " + std::string(253, 's') + ".tmp"),
       1,
       {{std::string(253, 's') + ".m", kMap}}},
      // Another user's stale temporary file in a sticky folder cannot be deleted to make room.
      {"StaleTemporaryFileOfAnotherUserInAStickyFolder",
       {{"maps", "<dir>"}, {"maps/a.map", kMap}, {"maps/a.tmp", kStale}},
       {"maps/a.map"},
       Heading("maps/a.map") + Fatal("Couldn't write to maps/a.tmp"),
       1,
       {{"maps", "<dir>"}, {"maps/a.map", kMap}, {"maps/a.tmp", kStale}},
       kRoot | kUnprivileged,
       {},
       -1,
       "maps",
       01777},
      {"DryRunWithAStaleTemporaryFileOfAnotherUserInAStickyFolder",
       {{"maps", "<dir>"}, {"maps/a.map", kMap}, {"maps/a.tmp", kStale}},
       {"-n", "maps/a.map"},
       Heading("maps/a.map") + Fatal("Couldn't write to maps/a.tmp"),
       1,
       {{"maps", "<dir>"}, {"maps/a.map", kMap}, {"maps/a.tmp", kStale}},
       kRoot | kUnprivileged,
       {},
       -1,
       "maps",
       01777},
      // An already-converted map needs no right to write beside it; a stale temporary file that
      // cannot go stays.
      {"AlreadyConvertedMapInAReadOnlyDirectory",
       {{"maps", "<dir>"},
        {"maps/a.map", kConverted},
        {"maps/a.old", kMap},
        {"maps/a.tmp", kStale}},
       {"maps/a.map"},
       Heading("maps/a.map") + "maps/a.map is already converted\n",
       0,
       {{"maps", "<dir>"},
        {"maps/a.map", kConverted},
        {"maps/a.old", kMap},
        {"maps/a.tmp", kStale}},
       kUnprivileged,
       {},
       -1,
       "maps",
       0555},
      // However far in its first face line stands, the form is known before anything is made.
      {"ConvertedMapsWithALateFirstFaceLineInAReadOnlyDirectory",
       {{"maps", "<dir>"}, {"maps/a.map", LateConverted()}, {"maps/b.map", LateConverted()}},
       {"maps/a.map", "maps/b.map"},
       Heading("maps/a.map") + "maps/a.map is already converted\n" + Heading("maps/b.map") +
           "maps/b.map is already converted\n",
       0,
       {{"maps", "<dir>"}, {"maps/a.map", LateConverted()}, {"maps/b.map", LateConverted()}},
       kUnprivileged,
       {},
       -1,
       "maps",
       0555},
      {"CheckOfConvertedMapsWithALateFirstFaceLineInAReadOnlyDirectory",
       {{"maps", "<dir>"}, {"maps/a.map", LateConverted()}, {"maps/b.map", LateConverted()}},
       {"--check", "maps/a.map", "maps/b.map"},
       Heading("maps/a.map") + "maps/a.map is already converted\n" + Heading("maps/b.map") +
           "maps/b.map is already converted\n",
       0,
       {{"maps", "<dir>"}, {"maps/a.map", LateConverted()}, {"maps/b.map", LateConverted()}},
       kUnprivileged,
       {},
       -1,
       "maps",
       0555},
      // A text that ends at a NUL with more after it is refused before anything is made.
      {"MapWithTextAfterANulInAReadOnlyDirectory",
       {{"maps", "<dir>"}, {"maps/a.map", kMap + std::string("\0{ more\n", 8)}},
       {"maps/a.map"},
       Heading("maps/a.map") + "Refusing maps/a.map: it holds a NUL byte at offset " +
           std::to_string(kMap.size()) + ", and the text after it would be lost\n",
       1,
       {{"maps", "<dir>"}, {"maps/a.map", kMap + std::string("\0{ more\n", 8)}},
       kUnprivileged,
       {},
       -1,
       "maps",
       0555},
      {"DryRunOfAnAlreadyConvertedMapInAReadOnlyDirectory",
       {{"maps", "<dir>"}, {"maps/a.map", kConverted}, {"maps/a.old", kMap}},
       {"-n", "maps/a.map"},
       Heading("maps/a.map") + "maps/a.map is already converted\n",
       0,
       {{"maps", "<dir>"}, {"maps/a.map", kConverted}, {"maps/a.old", kMap}},
       kUnprivileged,
       {},
       -1,
       "maps",
       0555},
  };
}

}  // namespace korvel::test
