// What one run remembers from map to map, which each turn's refusals read and its cycle adds to;
// its functions are the refusals' (refusals.cpp), whose looks at names they share.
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

  // The maps whose temporary name their folder's listing showed free as the run began, where no
  // other map of the run has its names there: a file made there since is met as the file is made,
  // as one made since the turn began is, so the turn, taken the first time, does not look.
  std::unordered_set<std::string> temporaryListedFree;
  // The maps whose name was a regular file itself when the run learnt them: the turn, taken the
  // first time, opens the entry at the name without looking at it first (see OpenedAndLocked).
  std::unordered_set<std::string> regularWhenKnown;
  // Learns the maps of the run, in argument order, before the first turn; the backup names of
  // those in `withoutBackup` are known to be free, and the temporary names of those in
  // `withoutTemporary`.
  void Know(const std::vector<const char*>& maps,
            const std::unordered_set<std::string>& withoutBackup = {},
            const std::unordered_set<std::string>& withoutTemporary = {});
  // The replacements that did not happen, each map's conversion left in its temporary file.
  std::size_t notReplaced = 0;
  // A dry run: each map's turn decides as the real run's would, and only says what it decided.
  bool dryRun = false;

  // A map replaced without a batch: the sync that puts its new name on the disk waits, since the
  // next replacement in its directory syncs it before that map's rename; one in another
  // directory, or the run's end, syncs it first.
  void Replaced(const std::string& path);
  RunState() = default;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  ~RunState();

 private:
  std::string unsynced_;  // the map replaced last whose directory is not synced since
};

}  // namespace korvel
