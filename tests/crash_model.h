// A model of what a power cut can leave on the disk, replayed from a recorded trace of a run.
//
// The model is the weakest one POSIX allows:
// - A directory operation (a name created, removed, linked, or set by a rename) persists only once
//   its directory was fsynced after it; until then each such operation persists or not
//   independently of the others. A rename is two halves: the new name taking the file, then the
//   old name going. The second half never persists without the first; a rename across
//   directories needs each directory synced for its own half.
// - A file's bytes persist only once the file was fsynced after its last change; a file changed
//   since its last fsync holds unsynced data, which is neither version of any map.
// - sync and syncfs make everything before them durable.
// - A sync counts only for what was done before the call began: one that another thread's calls
//   overtake while it runs may miss them.
// A cut after the first k steps then leaves the durable state with any subset of the pending name
// operations applied on top, in trace order. Each such state is checked against the promise.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

// One step of a run that a power cut can fall before or after.
struct CrashStep {
  enum Kind { kName, kData, kSyncFile, kSyncDirectory, kSyncAll };
  Kind kind = kName;
  std::string call;       // the call this step comes from, for reports
  std::string name;       // kName: the name that changes (relative to the run's directory)
  std::string directory;  // kName: the directory holding it; kSyncDirectory: the one synced
  int inode = -1;         // kName: the file the name takes, -1 when it goes; kData, kSyncFile
  std::optional<std::string>
      bytes;            // kData: the file's whole content after it, if the trace showed
  int pairedWith = -1;  // kName: the earlier half of the same rename, which this one needs
  int covers = 0;       // a sync: the steps before this index are those done before it began
};

// A run replayed from a trace: the files before it, and each step it took.
struct CrashModel {
  struct Inode {
    char kind = 'f';  // 'f' file, 'd' directory, 'l' symbolic link, 's' anything else
    std::optional<std::string> bytes;  // a link's "-> target"; unknown for a file whose writes
                                       // the trace did not show
  };
  std::vector<Inode> inodes;                // initial content of each file, all durable
  std::map<std::string, int> initialNames;  // name -> inode, all durable
  std::vector<CrashStep> steps;
  std::map<std::string, int> finalNames;  // the names as the run itself left them
  std::vector<std::string> problems;      // calls the model could not follow
};

// Replays the output of `strace -y -s <large>` (with or without -f) of a run whose working
// directory was `directory` (a real path), which held `before` (in the form of Lay and Snapshot)
// when it started. Calls that failed, injected failures included, change nothing; calls that
// change neither names nor bytes (a lock, a look at a file) are passed over.
CrashModel ReplayTrace(const std::map<std::string, std::string>& before, const std::string& trace,
                       const std::string& directory);

// The files the run left, as Snapshot would show them, for comparing the model with the disk.
std::map<std::string, std::string> FinalFiles(const CrashModel& model);

// A map of the run and its two other names.
struct MapPromise {
  std::string map, backup, temp;
  std::string original, conversion;
};

// What a power cut may leave at each map.
enum class CrashPromise {
  // The map's name holds the original or the whole conversion, and the original is at the map's
  // name or the backup's.
  kNameNeverEmpty,
  // As above, or, between the two moves made where hard links are refused, the map's name empty
  // while the original is at the backup's name. (The conversion may then be lost with its name:
  // only a sync of the directory before the first move would keep it.)
  kNameEmptyBetweenMoves,
};

struct CrashCheck {
  int cuts = 0;           // instants a cut was placed at
  long states = 0;        // states checked over all of them
  std::string violation;  // the first state that breaks the promise, empty when none does
};

CrashCheck CheckEveryPowerCut(const CrashModel& model, const std::vector<MapPromise>& maps,
                              CrashPromise promise);

// The steps of the run that are not on the disk when it ends: name changes whose directory was
// not synced after them, and file bytes not synced after their last change, of files that end
// with a name.
std::vector<std::string> NotDurableAtTheEnd(const CrashModel& model);

}  // namespace korvel::test
