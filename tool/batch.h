// Maps converted ahead of their turn by a pool of workers, in argument order and within a memory
// budget. Nothing a worker does is seen: it prints nothing and names no file. The run takes each
// map's result at its turn and uses it only if the map is still the file the worker read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"

namespace korvel {

// A map converted ahead of its turn.
struct Prepared {
  enum class Outcome {
    kNone,              // nothing usable: the map is converted at its turn
    kConverted,         // the whole text converted
    kMalformed,         // "Error parsing": `text` holds what converted before the fault
    kAlreadyConverted,  // in the new form
    kHoldsNul,          // its text ends at a NUL byte at `nulAt`, with more after it
    kFatal,             // `fatalMessage` ends the run at its turn, `text` converted before it
  };
  Outcome outcome = Outcome::kNone;
  platform::PathInfo map;  // the file converted, as it was then
  int entityCount = 0;
  bool bracketedAxes = false;  // with kAlreadyConverted: as Conversion::bracketedAxes
  std::int64_t nulAt = -1;
  std::string text;  // the converted text, unless it is in `file`
  std::string fatalMessage;
  // Where the system allows: a nameless file beside the map holding the text, with the map's
  // access, locked, and for kConverted on the disk by the time Take gives it; `fileInfo`
  // describes it.
  platform::File file;
  platform::PathInfo fileInfo;
};

// The workers that pay for converting `maps` ahead, at most `jobs`: none where maps taken across
// the run are small and on a file system in memory, where handing each map to a worker and back
// costs more than its conversion.
unsigned JobsThatPay(const std::vector<const char*>& maps, unsigned jobs);

class Batch {
 public:
  // The bytes that results waiting for their turn may hold; a map that would need more is
  // converted at its turn.
  static constexpr std::size_t kBudget = std::size_t{256} << 20;
  // The most files one flush waits for before it puts them on the disk together.
  static constexpr std::size_t kWave = 64;

  // Starts `jobs` workers on `maps`, which hold at most `openFiles` files open at once (at least
  // three for each worker). A dry run makes no file even ahead of time. The workers convert in
  // the run's mode: keeping the layout, with `keepLayout`, into the bracketed-axes form, with
  // `bracketed`. `prepared`, where set, is called on the worker's thread as each map's conversion
  // ahead is done (a test's hook).
  Batch(const std::vector<const char*>& maps, unsigned jobs, bool dryRun, std::size_t openFiles,
        bool keepLayout = false, std::function<void(std::size_t index)> prepared = {},
        bool bracketed = false);
  // Stops the workers; what they made and was not taken is thrown away.
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // The result for map `index`, waited for while a worker makes it; nullptr when there is none.
  // Maps are taken in order, each once; no worker starts a map once it has been reached.
  Prepared* Take(std::size_t index);
  // The run is done with map `index`: its result goes and its room returns to the budget.
  void Release(std::size_t index);

  // Resources ran short: the workers stop, and every result made for a map not reached yet goes
  // with its file. The directories' syncs go on as before; Take gives nothing from then on.
  void LetGo();

  // The map at `path` has just taken its converted file's name, with its directory not synced
  // since. The next map replaced in the same directory syncs it after its backup's link; any other
  // directory is synced on a thread of its own while the run goes on. Every such sync is done
  // before the batch is destroyed.
  void Replaced(const std::string& path);

 private:
  // kMade: converted into a nameless file whose bytes wait for the flush that puts several such
  // files on the disk together (kFlushing while it runs).
  enum class State { kWaiting, kPreparing, kMade, kFlushing, kReady, kPassed };
  struct Slot {
    State state = State::kWaiting;
    std::size_t need = 0;  // the room its result may take; 0: nothing to do ahead of its turn
    std::size_t reserved = 0;
    Prepared prepared;
  };

  void Work();
  void SyncDirectories();
  void FlushFiles();
  void Flush(const std::vector<std::size_t>& indices);
  // Starts `task` on `thread`; false when the system gives no thread.
  template <class Task>
  static bool StartThread(Task task, std::thread& thread);
  // With `together`, a whole conversion into a file is left for the flusher to put on the disk:
  // true then.
  bool Prepare(class Conversion& conversion, std::size_t index, std::size_t limit, bool together);

  std::vector<const char*> maps_;
  std::vector<Slot> slots_;
  bool dryRun_;
  bool keepLayout_;
  std::function<void(std::size_t index)> preparedHook_;
  bool bracketed_;
  std::size_t maxAhead_;
  std::mutex mutex_;
  std::condition_variable workable_;   // for workers: room freed, a map reached, the end
  std::condition_variable ready_;      // for the run: a result made
  std::condition_variable syncable_;   // for the syncer: a directory to sync, the end
  std::condition_variable flushable_;  // for the flusher: a file made, the end
  std::size_t next_ = 0;               // the next map a worker may start
  std::size_t reached_ = 0;            // the maps the run has reached
  std::size_t used_ = 0;               // bytes of the budget reserved
  std::size_t ahead_ = 0;              // results started or made and not yet released
  bool stopping_ = false;
  bool lettingGo_ = false;  // the workers stop (LetGo)
  std::vector<std::thread> workers_;
  // Maps converted into files not on the disk yet, in the order made, and the thread that puts
  // them on the disk together, in one flush of their file system each time.
  std::vector<std::size_t> made_, flushing_;
  std::thread flusher_;
  bool flushTogether_ = false;  // the flusher runs
  bool runWaits_ = false;       // the run waits in Take
  // Directories to sync, and the thread that syncs them.
  std::vector<std::string> toSync_;
  std::thread syncer_;
  std::string unsynced_;  // the map whose replacement is not on the disk yet, if any
};

}  // namespace korvel
