// Fault scenarios of the system failing korvel: full disks, directories it may not write, file
// systems without hard links or name swaps, reads, syncs and renames that fail, and links,
// directories and devices planted at the names it uses.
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

const std::string kVictim = "a file that belongs to someone else\n";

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

}  // namespace

std::vector<Scenario> SystemFaultScenarios() {
  const std::string refuseOwn = ": it has the name of its own backup or temporary file\n";
  const std::string cannotReplace = "Couldn't replace a.map: the converted map stays in a.tmp\n";
  const std::vector<std::string> unlinkFails = {"-e", "inject=?unlink,unlinkat:error=EPERM"};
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
       // A name that cannot be deleted cannot be replaced either: the move of the new backup's
       // link over it fails.
       {"-e", "inject=?rename,?renameat:error=EPERM"}},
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
       {"-e", "inject=?link,linkat:error=EPERM"}},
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
       {"-e", "inject=?link,linkat:error=EPERM", "-e", "inject=renameat2:error=EINVAL"}},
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
       kDeviceNode},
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
       {{"a.map", kMap}, {"a.old", kPrevious}, {"a.tmp", kConverted}},
       kStrace,
       {"-e", "inject=?rename,?renameat,renameat2:error=EACCES"}},
      // A backup that cannot be linked, over quota or at the file's most links, leaves the older
      // backup where it is: it goes only once the new one takes its name.
      {"BackupLinkOverQuota",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n" + cannotReplace,
       1,
       {{"a.map", kMap}, {"a.old", kPrevious}, {"a.tmp", kConverted}},
       kStrace,
       {"-e", "inject=?link,linkat:error=EDQUOT"}},
      {"BackupLinkAtTheMostLinksAndMovesThatFail",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n" + cannotReplace,
       1,
       {{"a.map", kMap}, {"a.old", kPrevious}, {"a.tmp", kConverted}},
       kStrace,
       {"-e", "inject=?link,linkat:error=EMLINK", "-e",
        "inject=?rename,?renameat,renameat2:error=EACCES"}},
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
       {{"a.map", kMap}, {"a.old", kPrevious}, {"a.tmp", kConverted}},
       kStrace,
       {"-e", "inject=fsync:error=EIO:when=2+", "-e", "inject=?link,linkat:error=EPERM"}},
      {"DirectorySyncThatFailsAfterTheFirstMoveWithoutHardLinks",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n" + cannotReplace,
       1,
       {{"a.map", kMap}, {"a.tmp", kConverted}},
       kStrace,
       {"-e", "inject=fsync:error=EIO:when=3", "-e", "inject=?link,linkat:error=EPERM"}},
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
       {"-e", "inject=?link,linkat:error=EPERM", "-e", "inject=renameat2:error=EACCES:when=1"}},
      {"SecondMoveWithoutHardLinksAndTheMoveBackFail",
       {{"a.map", kMap}, {"a.old", kPrevious}},
       {"a.map"},
       Heading("a.map") + "    2 entities\n" +
           "Couldn't replace a.map: the original is now a.old and the converted map is a.tmp\n",
       1,
       {{"a.old", kMap}, {"a.tmp", kConverted}},
       kStrace,
       {"-e", "inject=?link,linkat:error=EPERM", "-e", "inject=renameat2:error=EACCES:when=1+"}},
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
       {"-e", "inject=?link,linkat:error=EPERM", "-e", "inject=renameat2:error=EACCES:when=1..2"}},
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
       {"-P", "a.old", "-e", "inject=?newfstatat,?fstatat64,?statx,?stat,?lstat:error=ENOMEM"}},
  };
}

}  // namespace korvel::test
