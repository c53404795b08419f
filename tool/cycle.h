// The command line and the conversion cycle: each named map is converted into "<stem>.tmp" beside
// it and, once the whole text converted, put in the map's place with the previous version kept
// as "<stem>.old". A map that cannot be converted is left as it was.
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

#include "tool/conversion.h"
#include "tool/options.h"

namespace korvel {

inline constexpr int kNameSize = 1024;  // the backup and temporary name buffers, NUL included

// The names of the map's backup and temporary file, "<stem>.old" and "<stem>.tmp", each in a
// buffer of kNameSize; false when either would not fit.
bool NamesBeside(const char* path, char* backupName, char* tempName);

// The whole program: the options, then help, the version, or the banner and every named map in
// order. Returns the exit status: 0 when every map converted or was already converted, 1 when
// one was left unconverted or a fatal error ended the run.
int KorvelMain(int argc, char** argv, bool ownsConsole = false);

// The banner, then the maps of `options` in order, or the fatal error that no map is named or an
// option is unknown; the exit status as KorvelMain's.
int RunConversions(const Options& options);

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
};

struct Prepared;

// A map whose backup is linked, not yet synced, and whose converted file waits to take the map's
// name (see FinishReplace): the maps of a batch in one directory share that sync.
struct PendingReplace {
  bool linked = false;
  std::string path, backupName, tempName;
  platform::File map, converted;  // held open, and so locked, until the rename
  platform::ReplaceExpected expected;
};

// The cycle for one map, converted through `conversion`; true when it was converted and put in
// place, or is already in the new form. A dry run reads the map and converts it in memory only,
// printing what the real run would. `prepared`, when given, is the map converted ahead of its
// turn, used only if the map is still the file it was made from; with `batch`, the directory's
// last sync is left to it. With `pending`, a cycle that links the backup stops there, returning
// true with its state in *pending for FinishReplace.
bool ConvertMapFile(RunState& run, Conversion& conversion, const char* path, bool dryRun = false,
                    Prepared* prepared = nullptr, class Batch* batch = nullptr,
                    PendingReplace* pending = nullptr);

// The rest of a cycle stopped at its backup's link, once the directory's sync was tried: the
// rename, made only where `linkSynced`, and what it left said; true when the map was replaced.
bool FinishReplace(RunState& run, PendingReplace& pending, class Batch* batch, bool linkSynced);

enum class MapOutcome { kConverted, kMalformed, kAlreadyConverted, kHoldsNul };

// Converts the map open as `map` (`length` bytes, as `mapInfo` describes it) into
// conversion.outputFile, which is open. kAlreadyConverted also for a map whose conversion would
// give back exactly its own bytes; kHoldsNul when its text ended at a NUL byte with more than NUL
// bytes after it (conversion.nulAt tells where). Fatal errors propagate: one that the reading
// meets ("File read failure", the output file removed), and one of the old form's, a token too
// large only once the text proved not to be in the new form. Prints nothing.
MapOutcome ConvertOpenMap(Conversion& conversion, platform::File& map, std::int64_t length,
                          const platform::PathInfo& mapInfo);

// Whether the default conversion of the map open as `map` would give back exactly its `length`
// bytes (only a map without face lines can, and its keep-layout conversion then does too), or
// fails only for a token past the old form's limit (a map without face lines is then in the new
// form). Both layouts judge a map by it, so that they say the same. Prints nothing.
bool ConvertsToItself(platform::File& map, std::int64_t length, const platform::PathInfo& mapInfo);

}  // namespace korvel
