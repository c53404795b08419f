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

#include "tests/fault_support.h"
#include "tests/support/support.h"

namespace korvel::test {
namespace {

// What a scenario needs beyond an ordinary run.
enum Need : unsigned {
  kNothing = 0,
  kRoot = 1,         // mknod, chown
  kStrace = 2,       // system calls made to fail
  kUnprivileged = 4  // permissions must bind: as root, the run drops to an unprivileged user
};

struct Scenario {
  const char* name;
  Files before;
  std::vector<std::string> args;
  std::string out;  // after the banner
  int status;
  Files after;
  unsigned needs = kNothing;
  std::vector<std::string> strace = {};  // the tracer's options that make calls fail
  long long fileSizeLimit = -1;
  std::string lockedDirectory = {};  // given `lockedMode` for the run
  unsigned lockedMode = 0;
};

const std::string kStale = "half a conversion from a run that was cut off";
const std::string kPrevious = "the backup an earlier run made\n";
const std::string kVictim = "a file that belongs to someone else\n";
const std::string kOtherConverted = "{\r\n\"classname\" \"info_player_start\"\r\n}\r\n";

std::string Fatal(const std::string& message) {
  return "************ ERROR ************\n" + message + "\n";
}

// A map whose conversion is about 2.3 MB, so writing it needs more than one block.
const std::string& LargeMap() {
  static const std::string map = GeneratedMap(2000).text;
  return map;
}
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
// One of about 8.5 MB, large enough to be read ahead and written behind on threads of their own.
const GeneratedText& Overlapped() {
  static const GeneratedText map = GeneratedMap(8000);
  return map;
}
const std::string& OverlappedMap() { return Overlapped().text; }
// A file size limit that lets every block of the overlapped map's conversion through but the last
// full one, whose write then fails in the background while the rest of the map converts.
long long LastFullBlockFails() {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  return static_cast<long long>((Overlapped().converted.size() / kBlock - 1) * kBlock + 4096);
}

std::vector<Scenario> Scenarios() {
  const std::string refuseOwn = ": it has the name of its own backup or temporary file\n";
  const std::string cannotReplace = "Couldn't replace a.map: the converted map stays in a.tmp\n";
  const std::vector<std::string> unlinkFails = {"-e", "inject=unlink,unlinkat:error=EPERM"};
  return {
      {"DiskFullAtTheFirstWrite",
       {{"a.map", kMap}, {"a.old", kPrevious}, {"a.tmp", kStale}},
       {"a.map"},
       Heading("a.map") + Fatal("Couldn't write to a.tmp: File too large"),
       1,
       {{"a.map", kMap}, {"a.old", kPrevious}},
       kNothing,
       {},
       0},
      {"DiskFullPartWayThroughAWrite",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + Fatal("Couldn't write to a.tmp: File too large"),
       1,
       {{"a.map", kMap}, {"a.old", kPrevious}},
       kNothing,
       {},
       64},
      {"DiskFullAfterSeveralBlocks",
       {{"a.map", LargeMap()}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + Fatal("Couldn't write to a.tmp: File too large"),
       1,
       {{"a.map", LargeMap()}, {"a.old", kPrevious}},
       kNothing,
       {},
       1500000},
      // The failed write is done in the background while the rest of the map is converted; held
      // up there, it is still the failure told, as it came before the map's own error.
      {"DiskFullBeforeAnErrorLaterInTheMap",
       {{"a.map", OverlappedMap() + "{\n"}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + Fatal("Couldn't write to a.tmp: File too large"),
       1,
       {{"a.map", OverlappedMap() + "{\n"}, {"a.old", kPrevious}},
       kStrace,
       {"-P", "{dir}/a.tmp", "-e", "inject=write:delay_exit=300000"},
       LastFullBlockFails()},
      {"ReadOnlyDirectory",
       {{"maps", "<dir>"}, {"maps/a.map", kMap}},
       {"maps/a.map"},
       Heading("maps/a.map") + Fatal("Couldn't write to maps/a.tmp"),
       1,
       {{"maps", "<dir>"}, {"maps/a.map", kMap}},
       kUnprivileged,
       {},
       -1,
       "maps",
       0555},
      // A dry run foresees it.
      {"DryRunInAReadOnlyDirectory",
       {{"maps", "<dir>"}, {"maps/a.map", kMap}},
       {"-n", "maps/a.map"},
       Heading("maps/a.map") + Fatal("Couldn't write to maps/a.tmp"),
       1,
       {{"maps", "<dir>"}, {"maps/a.map", kMap}},
       kUnprivileged,
       {},
       -1,
       "maps",
       0555},
      {"DirectoryWithSearchPermissionOnly",
       {{"maps", "<dir>"}, {"maps/a.map", kMap}},
       {"maps/a.map"},
       Heading("maps/a.map") + Fatal("Couldn't write to maps/a.tmp"),
       1,
       {{"maps", "<dir>"}, {"maps/a.map", kMap}},
       kUnprivileged,
       {},
       -1,
       "maps",
       0111},
      // Without search permission the map cannot even be read, so the run stops there.
      {"DirectoryWithoutWriteOrSearchPermission",
       {{"maps", "<dir>"}, {"maps/a.map", kMap}},
       {"maps/a.map"},
       Heading("maps/a.map") + Fatal("Error opening maps/a.map: Permission denied"),
       1,
       {{"maps", "<dir>"}, {"maps/a.map", kMap}},
       kUnprivileged,
       {},
       -1,
       "maps",
       0444},
      {"LinkAtTheTemporaryName",
       {{"a.map", kMap}, {"a.tmp", "-> victim.txt"}, {"victim.txt", kVictim}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n",
       0,
       {{"a.map", kConverted}, {"a.old", kMap}, {"victim.txt", kVictim}}},
      {"LinkAtTheTemporaryNameThatCannotBeDeleted",
       {{"a.map", kMap}, {"a.tmp", "-> victim.txt"}, {"victim.txt", kVictim}},
       {"a.map"},
       Heading("a.map") + Fatal("Couldn't write to a.tmp"),
       1,
       {{"a.map", kMap}, {"a.tmp", "-> victim.txt"}, {"victim.txt", kVictim}},
       kStrace,
       unlinkFails},
      {"DanglingLinkAtTheTemporaryNameThatCannotBeDeleted",
       {{"a.map", kMap}, {"a.tmp", "-> new.txt"}},
       {"a.map"},
       Heading("a.map") + Fatal("Couldn't write to a.tmp"),
       1,
       {{"a.map", kMap}, {"a.tmp", "-> new.txt"}},
       kStrace,
       unlinkFails},
      {"LinkAtTheBackupNameThatCannotBeDeleted",
       {{"a.map", kMap}, {"a.old", "-> victim.txt"}, {"victim.txt", kVictim}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n" + cannotReplace,
       1,
       {{"a.map", kMap},
        {"a.old", "-> victim.txt"},
        {"a.tmp", kConverted},
        {"victim.txt", kVictim}},
       kStrace,
       unlinkFails},
      {"StaleTemporaryFileAndABackupThatIsADirectory",
       {{"a.map", kMap}, {"a.tmp", kStale}, {"a.old", "<dir>"}, {"a.old/keep", kPrevious}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n" + cannotReplace,
       1,
       {{"a.map", kMap}, {"a.tmp", kConverted}, {"a.old", "<dir>"}, {"a.old/keep", kPrevious}}},
      {"FileSystemWithoutHardLinks",
       {{"a.map", kMap}, {"a.old", kPrevious}, {"a.tmp", kStale}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n",
       0,
       {{"a.map", kConverted}, {"a.old", kMap}},
       kStrace,
       {"-e", "inject=link,linkat:error=EPERM"}},
      // Without a swap of two names in one step, the converted file is renamed over the map.
      {"FileSystemWithoutNameSwaps",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n",
       0,
       {{"a.map", kConverted}, {"a.old", kMap}},
       kStrace,
       {"-e", "inject=renameat2:error=EINVAL"}},
      {"FileSystemWithoutHardLinksOrNoReplaceMoves",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n",
       0,
       {{"a.map", kConverted}, {"a.old", kMap}},
       kStrace,
       {"-e", "inject=link,linkat:error=EPERM", "-e", "inject=renameat2:error=EINVAL"}},
      {"MapsWithTheNamesOfTheirOwnTemporaryOrBackupFiles",
       {{"x.tmp", kMap}, {"x.OLD", kMap}, {"x.Tmp", kMap}, {"y.map", kMap}},
       {"x.tmp", "x.OLD", "x.Tmp", "y.map"},
       Heading("x.tmp") + "Refusing x.tmp" + refuseOwn + Heading("x.OLD") + "Refusing x.OLD" +
           refuseOwn + Heading("x.Tmp") + "Refusing x.Tmp" + refuseOwn + Heading("y.map") +
           "    2 entities\n",
       1,
       {{"x.tmp", kMap}, {"x.OLD", kMap}, {"x.Tmp", kMap}, {"y.map", kConverted}, {"y.old", kMap}}},
      {"MapThatIsADirectory",
       {{"d.map", "<dir>"}, {"a.map", kMap}},
       {"d.map", "a.map"},
       Heading("d.map") + Fatal("d.map is not a regular file"),
       1,
       {{"d.map", "<dir>"}, {"a.map", kMap}}},
      {"MapThatIsAFifo",
       {{"f.map", "<fifo>"}},
       {"f.map"},
       Heading("f.map") + Fatal("f.map is not a regular file"),
       1,
       {{"f.map", "<special>"}}},
      {"MapThatIsACharacterDevice",
       {{"c.map", "<null device>"}},
       {"c.map"},
       Heading("c.map") + Fatal("c.map is not a regular file"),
       1,
       {{"c.map", "<special>"}},
       kRoot},
      {"TwoMapsThatShareAStem",
       {{"maps", "<dir>"},
        {"maps/e1.map", kMap},
        {"maps/e1.txt", kOtherMap},
        {"maps/e2.map", kMap}},
       {"maps/e1.map", "maps/e1.txt", "maps/e2.map"},
       Heading("maps/e1.map") + "    2 entities\n" + Heading("maps/e1.txt") +
           "Refusing maps/e1.txt: maps/e1.old holds the previous version of maps/e1.map\n" +
           Heading("maps/e2.map") + "    2 entities\n",
       1,
       {{"maps", "<dir>"},
        {"maps/e1.map", kConverted},
        {"maps/e1.old", kMap},
        {"maps/e1.txt", kOtherMap},
        {"maps/e2.map", kConverted},
        {"maps/e2.old", kMap}}},
      // Deleting a symbolic link at the second's backup name loses none of the first's backup.
      {"LaterMapWhoseBackupNameIsALinkToAnEarlierBackup",
       {{"a.map", kMap}, {"a.old", kPrevious}, {"b.map", kMap}, {"b.old", "-> a.old"}},
       {"a.map", "b.map"},
       Heading("a.map") + "    2 entities\n" + Heading("b.map") + "    2 entities\n",
       0,
       {{"a.map", kConverted}, {"a.old", kMap}, {"b.map", kConverted}, {"b.old", kMap}}},
      // The second map is the first under another name: by its turn, the first's conversion.
      {"AMapAndALinkToIt",
       {{"a.map", kMap}, {"b.map", "-> a.map"}},
       {"a.map", "b.map"},
       Heading("a.map") + "    2 entities\n" + Heading("b.map") + "b.map is already converted\n",
       0,
       {{"a.map", kConverted}, {"a.old", kMap}, {"b.map", "-> a.map"}}},
      {"OneMapNamedTwice",
       {{"a.map", kMap}},
       {"a.map", "a.map", "./a.map"},
       Heading("a.map") + "    2 entities\n" + Heading("a.map") +
           "Refusing a.map: a.old holds the previous version of a.map\n" + Heading("./a.map") +
           "Refusing ./a.map: ./a.old holds the previous version of a.map\n",
       1,
       {{"a.map", kConverted}, {"a.old", kMap}}},
      // The map is read as it is converted: a read that fails part way through ends the run, and
      // the temporary file holding a conversion of part of the map goes.
      {"ReadErrorPartWayThroughTheMap",
       {{"a.map", LargeMap()}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + Fatal("File read failure"),
       1,
       {{"a.map", LargeMap()}, {"a.old", kPrevious}},
       kStrace,
       {"-P", "{dir}/a.map", "-e", "inject=pread64:error=EIO:when=2"}},
      // The same in a block read ahead of the conversion, told when the conversion reaches it.
      {"ReadErrorInABlockReadAhead",
       {{"a.map", OverlappedMap()}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + Fatal("File read failure"),
       1,
       {{"a.map", OverlappedMap()}, {"a.old", kPrevious}},
       kStrace,
       {"-P", "{dir}/a.map", "-e", "inject=pread64:error=EIO:when=4"}},
      // Deleting the stale temporary file or the old backup would delete the map these links
      // lead to.
      {"MapThatIsALinkToItsTemporaryName",
       {{"e1.tmp", kMap}, {"e1.map", "-> e1.tmp"}},
       {"e1.map"},
       Heading("e1.map") + "Refusing e1.map: e1.tmp is the map itself under another name\n",
       1,
       {{"e1.tmp", kMap}, {"e1.map", "-> e1.tmp"}}},
      {"MapThatIsALinkToItsBackupName",
       {{"a.old", kMap}, {"a.map", "-> a.old"}, {"a.tmp", kStale}},
       {"a.map"},
       Heading("a.map") + "Refusing a.map: a.old is the map itself under another name\n",
       1,
       {{"a.old", kMap}, {"a.map", "-> a.old"}, {"a.tmp", kStale}}},
      // A second hard link at the backup name, as a run killed after the backup leaves, is only
      // a name: the map stays at its own.
      {"BackupNameThatIsASecondHardLinkOfTheMap",
       {{"a.map", kMap}, {"a.old", "=> a.map"}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n",
       0,
       {{"a.map", kConverted}, {"a.old", kMap}}},
      // The map keeps its name, and no second name of it at the backup's passes for a copy.
      {"RenameThatFails",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n" + cannotReplace,
       1,
       {{"a.map", kMap}, {"a.tmp", kConverted}},
       kStrace,
       {"-e", "inject=rename,renameat2:error=EACCES"}},
      // A file system that refuses the map's permission bits: the converted map would not be
      // readable as the map was, so it does not take the map's place.
      {"PermissionBitsThatCannotBeSet",
       {{"a.map", kMap}, {"a.old", kPrevious}, {"b.map", kMap}},
       {"a.map", "b.map"},
       Heading("a.map") + Fatal("Couldn't write to a.tmp: Operation not permitted"),
       1,
       {{"a.map", kMap}, {"a.old", kPrevious}, {"b.map", kMap}},
       kStrace,
       {"-e", "inject=fchmod:error=EPERM"}},
      // A directory sync the disk fails leaves the backup's name possibly off the disk: a rename
      // after it could lose the map at a power cut, so none follows, and the backup's name goes
      // again. In a batch the maps of one directory share the sync, and each of them stays.
      {"DirectorySyncThatFails",
       {{"a.map", kMap}, {"a.old", kPrevious}, {"b.map", kMap}},
       {"a.map", "b.map"},
       Heading("a.map") + "    2 entities\n" + cannotReplace + Heading("b.map") +
           "    2 entities\n" + "Couldn't replace b.map: the converted map stays in b.tmp\n",
       1,
       {{"a.map", kMap}, {"a.tmp", kConverted}, {"b.map", kMap}, {"b.tmp", kConverted}},
       kStrace,
       {"-P", "{dir}", "-e", "inject=fsync:error=EIO"}},
      // Without hard links (the first fsync is the converted file's): before the first move,
      // nothing moves; after it, the map moves back.
      {"DirectorySyncThatFailsWithoutHardLinks",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n" + cannotReplace,
       1,
       {{"a.map", kMap}, {"a.tmp", kConverted}},
       kStrace,
       {"-e", "inject=fsync:error=EIO:when=2+", "-e", "inject=link,linkat:error=EPERM"}},
      {"DirectorySyncThatFailsAfterTheFirstMoveWithoutHardLinks",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n" + cannotReplace,
       1,
       {{"a.map", kMap}, {"a.tmp", kConverted}},
       kStrace,
       {"-e", "inject=fsync:error=EIO:when=3", "-e", "inject=link,linkat:error=EPERM"}},
      // Without hard links the map is moved to its backup name first; when the converted map
      // cannot follow, the map is moved back, and where that fails too the console says where
      // each is.
      {"SecondMoveWithoutHardLinksFails",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n" + cannotReplace,
       1,
       {{"a.map", kMap}, {"a.tmp", kConverted}},
       kStrace,
       {"-e", "inject=link,linkat:error=EPERM", "-e", "inject=renameat2:error=EACCES:when=2"}},
      {"SecondMoveWithoutHardLinksAndTheMoveBackFail",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n" +
           "Couldn't replace a.map: the original is now a.old and the converted map is a.tmp\n",
       1,
       {{"a.old", kMap}, {"a.tmp", kConverted}},
       kStrace,
       {"-e", "inject=link,linkat:error=EPERM", "-e", "inject=renameat2:error=EACCES:when=2+"}},
      // The console has said that a.old is now a.map's only copy and a.tmp its conversion: a
      // later map of the stem leaves both, rather than take them for an old backup and a stale
      // temporary file.
      {"SecondMapOfTheStemAfterTheOriginalWasLeftAtTheBackupName",
       {{"a.map", kMap}, {"a.old", kPrevious}, {"a.txt", kOtherMap}},
       {"a.map", "a.txt"},
       Heading("a.map") + "    2 entities\n" +
           "Couldn't replace a.map: the original is now a.old and the converted map is a.tmp\n" +
           Heading("a.txt") + "Refusing a.txt: a.old holds the previous version of a.map\n",
       1,
       {{"a.old", kMap}, {"a.tmp", kConverted}, {"a.txt", kOtherMap}},
       kStrace,
       {"-e", "inject=link,linkat:error=EPERM", "-e", "inject=renameat2:error=EACCES:when=2..3"}},
      // A directory that cannot be opened to sync is not on the disk either: each map stays, as
      // after a sync that fails.
      {"DirectoryThatCannotBeOpenedToSync",
       {{"a.map", kMap}, {"a.old", kPrevious}, {"b.map", kMap}},
       {"a.map", "b.map"},
       Heading("a.map") + "    2 entities\n" + cannotReplace + Heading("b.map") +
           "    2 entities\n" + "Couldn't replace b.map: the converted map stays in b.tmp\n",
       1,
       {{"a.map", kMap}, {"a.tmp", kConverted}, {"b.map", kMap}, {"b.tmp", kConverted}},
       kStrace,
       {"-P", ".", "-e", "inject=openat:error=EMFILE"}},
      // Whether another run holds a temporary file cannot be told without a descriptor: it is not
      // taken for a stale one and deleted.
      {"TemporaryFileThatCannotBeOpenedToLookForAnotherRun",
       {{"a.map", kMap}, {"a.old", kPrevious}, {"a.tmp", kStale}, {"b.map", kMap}},
       {"a.map", "b.map"},
       Heading("a.map") + Fatal("Couldn't write to a.tmp: Too many open files"),
       1,
       {{"a.map", kMap}, {"a.old", kPrevious}, {"a.tmp", kStale}, {"b.map", kMap}},
       kStrace,
       {"-P", "a.tmp", "-e", "inject=openat:error=EMFILE"}},
      // A look at the backup name that fails for want of memory does not pass for an empty name:
      // deleting it would delete the map.
      {"MapThatIsALinkToItsBackupNameWhichCannotBeLookedAt",
       {{"a.old", kMap}, {"a.map", "-> a.old"}, {"b.map", kMap}},
       {"a.map", "b.map"},
       Heading("a.map") + Fatal("Error opening a.old: Cannot allocate memory"),
       1,
       {{"a.old", kMap}, {"a.map", "-> a.old"}, {"b.map", kMap}},
       kStrace,
       {"-P", "a.old", "-e", "inject=newfstatat,stat,lstat:error=ENOMEM"}},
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

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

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
      "open", "openat", "creat",  "stat",     "lstat",     "newfstatat", "unlink", "unlinkat",
      "link", "linkat", "rename", "renameat", "renameat2", "mkdir",      "rmdir"};
  for (const std::string& option : strace) {
    if (option.rfind("inject=", 0) != 0) continue;
    const std::string calls = option.substr(7, option.find(':') - 7);
    for (std::size_t at = 0; at <= calls.size();) {
      const std::size_t comma = std::min(calls.find(',', at), calls.size());
      if (kTakingPaths.count(calls.substr(at, comma - at)) == 0) return true;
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
  if ((scenario.needs & kRoot) && !root) GTEST_SKIP() << "needs root to make a device node";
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

INSTANTIATE_TEST_SUITE_P(Faults, FaultScenario, testing::ValuesIn(Scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

// Another program acting while korvel is held on entering one system call (strace delays it):
// a second run, an editor saving the map, a program removing the temporary file. The action
// starts once the trace shows the held call, so its timing does not depend on the machine.
struct Race {
  const char* name;
  Files before;
  std::vector<std::string> args;
  std::string holdOn;                  // the call korvel is held on, as strace's inject= takes it
  std::string seen;                    // the trace text that shows korvel has reached it
  std::vector<std::string> secondRun;  // the arguments of a second korvel run, if any
  std::string secondOut;               // after the banner
  int secondStatus;
  std::function<void(const ScratchDir&)> meanwhile;  // what else happens, if anything
  std::string out;                                   // the held run's, after the banner
  int status;
  Files after;
  std::string alsoTraced = {};  // calls traced besides the held one, for `seen`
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
       "fsync:when=1",
       "fsync(",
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
       "fsync:when=1",
       "fsync(",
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
       "fsync:when=1",
       "fsync(",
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
       "fsync:when=1",
       "fsync(",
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
       "fsync:when=1",
       "fsync(",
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
       "fsync:when=1",
       "fsync(",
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
       "fsync:when=1",
       "fsync(",
       {},
       "",
       0,
       [=](const ScratchDir& dir) { Append(dir / "a.map", kEdit); },
       changed,
       1,
       {{"a.map", kMap + kEdit}, {"a.old", kPrevious}, {"a.tmp", kConverted}}},
      // Held after its length was measured (the third seek), before it is read.
      {"MapAppendedToWhileItIsLoaded",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       "lseek:when=3",
       "SEEK_SET",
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
       "write:when=1",
       "write(",
       {},
       "",
       0,
       [](const ScratchDir& dir) { ASSERT_EQ(truncate((dir / "a.map").c_str(), 1000), 0); },
       Heading("a.map") + Fatal("File read failure"),
       1,
       {{"a.map", LargeMap().substr(0, 1000)}, {"a.old", kPrevious}}},
      // Held on the directory's sync after the backup's link; the map is not replaced without
      // its backup, and the console says only that.
      {"BackupRemovedBeforeTheRename",
       {{"a.map", kMap}},
       {"a.map"},
       "fsync:when=2",
       "link(",
       {},
       "",
       0,
       [](const ScratchDir& dir) {
         // The link is made as the trace shows it, just before the held call.
         for (int wait = 0; wait < 400 && !Exists(dir / "a.old"); ++wait) {
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         ASSERT_EQ(unlink((dir / "a.old").c_str()), 0);
       },
       converted + "Couldn't replace a.map: the converted map stays in a.tmp\n",
       1,
       {{"a.map", kMap}, {"a.tmp", kConverted}},
       "link"},
      // Held on the last step, which puts the converted file at the map's name once every check
      // has passed: a save or a write made then is found in what that step takes out, and put
      // back. The backup is the map as it was converted, a second name of its file.
      {"MapSavedByAnotherProgramJustBeforeTheRename",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       "renameat2:when=1",
       "renameat2(",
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
       "renameat2:when=1",
       "renameat2(",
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
       "renameat2:when=1",
       "renameat2(",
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
  if (const std::string why = WhyNoTracing(); !why.empty()) {
    GTEST_SKIP() << "needs strace to hold korvel on a system call: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls held would be those of $KORVEL_WRAPPER too";
  ScratchDir dir, traceDir;
  Lay(dir.path(), race.before);
  const std::string trace = traceDir / "trace";
  std::string call = race.holdOn.substr(0, race.holdOn.find(':'));
  RunOptions options;
  // Long enough for the other program to act, whatever the machine's load.
  options.prefix = StracePrefix(
      {"-o", trace, "-e", "trace=" + call + (race.alsoTraced.empty() ? "" : "," + race.alsoTraced),
       "-e", "inject=" + race.holdOn + ":delay_enter=2500000"});
  options.killAfterMicroseconds = 60'000'000;
  RunResult held;
  std::thread first([&] { held = RunKorvel(dir.path(), race.args, options); });
  auto reachedHold = [&] {
    return Exists(trace) && ReadFile(trace).find(race.seen) != std::string::npos;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reachedHold() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool reached = reachedHold();
  if (reached && race.meanwhile) race.meanwhile(dir);
  RunResult second;
  if (reached && !race.secondRun.empty()) second = RunKorvel(dir.path(), race.secondRun);
  first.join();
  ASSERT_TRUE(reached) << "korvel never reached " << race.seen << ": " << held.out << held.err;

  EXPECT_EQ(held.out, kBanner + race.out);
  EXPECT_EQ(held.err, "");
  EXPECT_EQ(held.status, race.status);
  if (!race.secondRun.empty()) {
    EXPECT_EQ(second.out, kBanner + race.secondOut);
    EXPECT_EQ(second.status, race.secondStatus);
  }
  EXPECT_EQ(Snapshot(dir.path()), race.after);
}

INSTANTIATE_TEST_SUITE_P(Faults, RaceScenario, testing::ValuesIn(Races()),
                         [](const testing::TestParamInfo<Race>& info) {
                           return std::string(info.param.name);
                         });

// The temporary file is never readable by others, even before it is given the map's access: the
// map may be private.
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

TEST(Faults, CreatesTheTemporaryFileForItsOwnerAlone) {
  if (const std::string why = WhyNoTracing(); !why.empty()) {
    GTEST_SKIP() << "needs strace to see the file created: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls seen would be those of $KORVEL_WRAPPER too";
  ScratchDir dir, traceDir;
  WriteFile(dir / "a.map", kMap);
  ASSERT_EQ(chmod((dir / "a.map").c_str(), 0600), 0);
  RunOptions options;
  options.prefix = StracePrefix({"-o", traceDir / "trace", "-e", "trace=openat,open,creat"});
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
                                 "trace=fsync,fdatasync,sync,syncfs,link,linkat,rename,renameat,"
                                 "renameat2"});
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
  // reach the disk in no set order between two of its syncs.
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync a.tmp", "link a.map a.old", "fsync .",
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
  for (const std::string& stem : stems) {
    before[stem + ".map"] = kMap;
    after[stem + ".map"] = kConverted;
    after[stem + ".old"] = kMap;
    args.push_back(stem + ".map");
  }
  Lay(dir.path(), before);
  RunOptions options;
  // A call is made to fail only where it is traced.
  std::vector<std::string> strace = {
      "-y", "-o", traceDir / "trace", "-e",
      "trace=fsync,fdatasync,link,linkat,rename,renameat,renameat2,clone3"};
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
  std::istringstream trace(ReadFile(traceDir / "trace"));
  for (std::string line; std::getline(trace, line);) {
    line = line.substr(line.find_first_not_of(' ', line.find(' ')));  // the thread's id
    if (line.rfind("<...", 0) == 0) continue;                         // the end of a call
    std::string call = line.substr(0, line.find('('));
    if (call.rfind("clone", 0) == 0) continue;
    if (call.find("sync") != std::string::npos) {
      if (line.find(directory) != std::string::npos) calls.push_back("sync .");
      continue;
    }
    std::string names;
    for (std::size_t at = line.find('"'); at != std::string::npos;
         at = line.find('"', line.find('"', at + 1) + 1)) {
      names += " " + line.substr(at + 1, line.find('"', at + 1) - at - 1);
    }
    if (names.find(" /proc/self/fd/") == 0) nameless = true;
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
}

TEST(Faults, ABatchPutsEachBackupOnTheDiskBeforeItsMapsNameChanges) {
  if (const std::string why = WhyNoTracing(true); !why.empty()) {
    GTEST_SKIP() << "needs strace to see the order of the calls: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls seen would be those of $KORVEL_WRAPPER too";
  // Also when the system gives no thread after the first worker's (the directories' own thread
  // among those refused), or none at all: the run then syncs in place of the thread that would.
  for (const std::string threads :
       {"", "inject=clone3:error=EAGAIN:when=2+", "inject=clone3:error=EAGAIN"}) {
    SCOPED_TRACE(threads);
    ExpectEachBackupSyncedBeforeItsRename(threads);
  }
}

// A batch holds files open for the maps it converts ahead; with many workers asked for and a low
// limit on open files, the run keeps within the limit and converts every map as one by one.
TEST(Faults, ABatchKeepsWithinTheLimitOnOpenFiles) {
  if (Wrapped()) GTEST_SKIP() << "$KORVEL_WRAPPER holds files open of its own";
  ScratchDir dir;
  Files before, after;
  std::vector<std::string> args = {"-j", "64"};
  std::string out;
  for (int i = 0; i < 300; ++i) {
    const std::string stem = "m" + std::to_string(i);
    before[stem + ".map"] = kMap;
    after[stem + ".map"] = kConverted;
    after[stem + ".old"] = kMap;
    args.push_back(stem + ".map");
    out += Heading(stem + ".map") + "    2 entities\n";
  }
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
  for (int i = 0; i < 300; ++i) {
    const std::string stem = "m" + std::to_string(i);
    before[stem + ".map"] = kMap;
    after[stem + ".map"] = kConverted;
    after[stem + ".old"] = kMap;
    args.push_back(stem + ".map");
  }
  Lay(dir.path(), before);
  RunOptions options;
  options.openFilesLimit = 96;
  options.inheritedFiles = 20;
  options.prefix = StracePrefix(
      {"-o", traceDir / "trace", "-e", "trace=openat,open,creat", "-e", "status=failed"});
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
    options.prefix = StracePrefix({"-o", traceDir / "trace", "-e", "trace=openat,open,creat", "-e",
                                   "status=successful", "sh", "-c",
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

// SIGKILL at 50 instants spread over the conversion of a large map. The map is sized so that a
// run takes about 250 ms here (up to 32 MB: a slower build, sanitized say, gets a smaller one),
// and the kills are spread over the quickest of three whole runs, so that nearly all land.
TEST(Faults, KilledAtAnyInstant) {
  ScratchDir dir;
  GeneratedText map;
  auto layOut = [&] {
    for (const char* name : {"a.map", "a.old", "a.tmp"}) unlink((dir / name).c_str());
    WriteFile(dir / "a.map", map.text);
    WriteFile(dir / "a.old", kPrevious);
  };
  auto quickestRun = [&] {
    long long quickest = -1;
    for (int run = 0; run < 3; ++run) {
      layOut();
      auto started = std::chrono::steady_clock::now();
      RunResult whole = RunKorvel(dir.path(), {"a.map"});
      long long micros = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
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
  auto layOut = [&] {
    for (const std::string& stem : stems) {
      for (const char* extension : {".map", ".old", ".tmp"})
        unlink((dir / (stem + extension)).c_str());
      WriteFile(dir / (stem + ".map"), map.text);
      WriteFile(dir / (stem + ".old"), kPrevious);
    }
  };
  std::vector<std::string> args = {"-j4"};
  for (const std::string& stem : stems) args.push_back(stem + ".map");
  layOut();
  auto started = std::chrono::steady_clock::now();
  RunResult whole = RunKorvel(dir.path(), args);
  long long took = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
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
  auto layOut = [&] {
    for (const std::string& stem : stems) {
      for (const char* extension : {".map", ".old", ".tmp"}) {
        unlink((disk + "/" + stem + extension).c_str());
      }
      WriteFile(disk + "/" + stem + ".map", map.text);
    }
  };
  std::vector<std::string> args = {"-j4"};
  for (const std::string& stem : stems) args.push_back(stem + ".map");
  layOut();
  auto started = std::chrono::steady_clock::now();
  RunResult whole = RunKorvel(disk, args);
  long long took = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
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
// a run goes by without one. The next run then goes on from whatever the kill left.
TEST(Faults, KilledOnEnteringEachFileSystemStep) {
  if (const std::string why = WhyNoTracing(); !why.empty()) {
    GTEST_SKIP() << "needs strace to kill on a chosen system call: " << why;
  }
  if (Wrapped()) GTEST_SKIP() << "the calls counted would be those of $KORVEL_WRAPPER too";
  int kills = 0;
  for (const char* call : {"openat", "flock", "unlink", "fchown", "fchmod", "write", "fsync",
                           "close", "link", "rename", "renameat2"}) {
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
    for (const char* call : {"openat", "unlink", "write", "fsync", "link", "renameat2"}) {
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
