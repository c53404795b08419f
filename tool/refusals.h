// The refusals: every reason to leave a map alone that its names, its links and what this run
// made before tell, and what the run remembers from map to map to tell them (RunState). A dry
// run, which makes nothing, foresees here the places the real run's files would stand at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/common.h"

namespace korvel {

// What one run remembers from map to map: the maps it was given, and the backups it made (or,
// dry, would have made).
struct RunState {
  struct BackupMade {
    std::uint64_t device;  // of what stood at the map's name: the backup now
    std::uint64_t inode;
    std::string mapPath;
    std::string backupName;
    std::string place;     // a dry run's: where the backup would stand (see PlaceOf)
    std::string mapPlace;  // a dry run's: where the map stands, which holds its conversion after
  };
  // Records found by the file and by the place at once, so that a map's checks cost the same
  // however many the run holds; the latest of several is the one found.
  class Made {
   public:
    void Add(BackupMade made);
    const BackupMade* ByFile(std::uint64_t device, std::uint64_t inode) const;
    const BackupMade* ByPlace(const std::string& place) const;  // a dry run's
    // Whether a map converted earlier stands at `place` (a dry run's).
    bool MapAt(const std::string& place) const { return mapPlaces_.count(place) != 0; }
    std::size_t size() const { return records_.size(); }

   private:
    struct FileHash {
      std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& file) const {
        return std::hash<std::uint64_t>()(file.first * 0x9e3779b97f4a7c15u ^ file.second);
      }
    };
    std::deque<BackupMade> records_;  // a deque: a record found stays where it is
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::size_t, FileHash> byFile_;
    std::unordered_map<std::string, std::size_t> byPlace_;
    std::unordered_set<std::string> mapPlaces_;
  };
  Made backupsMade;
  // The temporary files left beside maps that did not convert whole, as BackupMade records them.
  Made temporariesLeft;

  // A name given as a map, by the identity of its entry and of the file it leads to; names that
  // are their own backup or temporary name are no map of the run (they are refused at their turn).
  // A file a backup of such a map leads to, as a symbolic link, is that map's previous version.
  struct Named {
    std::uint64_t device;
    std::uint64_t inode;
    const char* path;
    bool previous;  // the file a link at the backup name of `path` leads to
    bool operator<(const Named& other) const {
      return device != other.device ? device < other.device : inode < other.inode;
    }
  };
  std::vector<Named> named;  // sorted, the first name given first among equals
  // The names given, by where their backup stands (see PlaceOf), in argument order.
  std::unordered_map<std::string, std::vector<const char*>> byBackupPlace;
  // The names in each folder of a map whose backup name holds a file, by the stem of each (as
  // LastPartKey tells stems apart), so that a folder is read once however many maps it holds.
  struct Folder {
    bool read = false;  // whether the folder could be read to its end
    std::unordered_map<std::string, std::vector<std::string>> byStem;
  };
  std::unordered_map<std::string, Folder> folders;  // by the folder's identity, or its name

  // Learns the maps of the run, in argument order, before the first turn.
  void Know(const std::vector<const char*>& maps);
  // The replacements that did not happen, each map's conversion left in its temporary file.
  std::size_t notReplaced = 0;
  // A dry run: each map's turn decides as the real run's would, and only says what it decided.
  bool dryRun = false;
};

struct Turn;

// Where a name stands, so that a dry run can tell two names of one file apart from two files
// before either exists: its directory, by identity where the system gives one, and its last part.
std::string PlaceOf(const char* name);

// Whether `name` itself is a directory, which no deletion removes; a symbolic link is deleted as
// a link, wherever it leads.
bool IsDirectory(const char* name);

// True when `name` leads to the loaded map other than as a second hard link of the map's own
// entry: deleting or replacing it would then delete the map (a link "e1.map" to "e1.tmp", or a
// name the system takes for the map's own, as Windows does "x.tmp " for "x.tmp"). A second hard
// link, as a run killed after making the backup leaves, only loses a name.
bool ReachesMapAnotherWay(const char* name, const char* path, const platform::PathInfo& map);

// Where the chain of symbolic links at `path` leads in the real run, as a dry run foresees it:
// each link followed in turn, to the end of the chain or to the first name this run has made or
// converted, which by then holds what the run put there.
struct DryLinkEnd {
  const RunState::BackupMade* backup = nullptr;     // a backup this run makes
  const RunState::BackupMade* temporary = nullptr;  // a temporary file an earlier map left
  bool convertedMap = false;                        // a map converted earlier in the run
};
DryLinkEnd FollowDryLinks(const RunState& run, const char* path);

// Whether the map `text`, once converted (with `keepLayout` as the run's), is left as it is: in
// the new form with face lines, or a map whose conversion gives it back as it is (see
// ConvertsToItself). That is what the real run finds through a link to a map it converted
// earlier, which a dry run leaves as it was.
bool ConversionLeftAsItIs(const std::string& text, bool keepLayout);

// Names and refusals: the backup and temporary names, and every reason to leave the map alone that
// the names tell before it is opened. True when the map was refused (and that was said).
bool RefusedByItsNames(Turn& turn);

// A link to a backup this run made would convert that backup, and keep a link to it as this map's
// backup: the earlier map's previous version would then be in the hands of two maps. So would a
// link to the temporary file an earlier map left. True when the map is such a link (and was
// refused); `map` is the file opened, which a dry run does not need.
bool RefusedAsLinkToFileMade(const Turn& turn, const platform::PathInfo* map);

}  // namespace korvel
