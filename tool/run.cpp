// The run over all maps: the banner, each map's turn in order with its console held or shown,
// the batch and the groups of maps that share a sync, the exit status. Each map's turn is the
// cycle's (cycle.cpp); this file looks at no map itself.
#include "tool/run.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/lean.h"
#include "tool/batch.h"
#include "tool/beside.h"
#include "tool/conversion.h"
#include "tool/cycle.h"
#include "tool/options.h"
#include "tool/refusals.h"
#include "tool/walk.h"

namespace korvel {

namespace {

// The address space the run holds to fall back on: more than any one allocation of the lean path.
constexpr std::size_t kMemoryReserve = std::size_t{4} << 20;

// A map of a batch whose backup is linked and whose rename waits for the group's sync, with what
// its cycle printed, which follows the earlier maps' last words.
struct Waiting {
  PendingReplace pending;
  std::string console;
};

// The most maps whose backups' links share one sync.
constexpr std::size_t kGroupMost = 32;
// The most files the run opens of its own, beside those of the waiting maps and the batch: a
// map's and its cycle's, the directory synced, and room to spare.
constexpr std::size_t kRunFiles = 16;

// Whether the map at `path` may take its turn while the maps of `group` wait for their renames:
// it was converted ahead into a file of its own in their directory, and none of its names is a
// link or leads to a file of theirs. Their renames change only their own names, so its cycle
// then goes exactly as it would after them.
bool CanJoin(const std::vector<Waiting>& group, const char* path, const Prepared* prepared) {
  if (prepared == nullptr || prepared->outcome != Prepared::Outcome::kConverted ||
      !prepared->file.IsOpen()) {
    return false;
  }
  if (platform::DirectoryOf(path) != platform::DirectoryOf(group.front().pending.path.c_str())) {
    return false;
  }
  char backupName[kNameSize];
  char tempName[kNameSize];
  if (!NamesBeside(path, backupName, tempName)) return false;
  for (const char* name :
       {path, static_cast<const char*>(tempName), static_cast<const char*>(backupName)}) {
    platform::PathInfo entry;
    int error = 0;
    if (!platform::LookAtEntry(name, &entry, &error)) {
      if (name == path || platform::IsShortage(error)) return false;
      continue;  // not there, so not one of theirs: all of theirs are there
    }
    if (entry.kind == platform::PathKind::kLink) return false;
    for (const Waiting& waiting : group) {
      for (const platform::PathInfo* theirs :
           {&waiting.pending.expected.map, &waiting.pending.expected.replacement}) {
        if (entry.device == theirs->device && entry.inode == theirs->inode) return false;
      }
    }
  }
  return true;
}

}  // namespace

// Waits until a line (Enter) or the end is read from standard input.
static void WaitForEnter() {
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
}

int KorvelMain(int argc, char** argv, bool ownsConsole) {
  Options options = ReadOptions(argc, argv);
  TakeConsole(&options, ownsConsole);
  int status = 0;
  // Help and the version are all that is printed, so that they can be read or parsed as such.
  if (options.action == Options::Action::kHelp) {
    std::fputs(kHelpText, stdout);
  } else if (options.action == Options::Action::kVersion) {
    std::fputs(VersionText().c_str(), stdout);
  } else {
    status = RunConversions(options);
  }
  // A write that failed before the last flush leaves its mark on the stream alone. A check's 1
  // would tell of maps to convert: for it, that is trouble.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) status = options.check ? 2 : 1;
  // The console window closes with the run: what it printed stays until it is read.
  if (options.waitForEnter) {
    std::fputs(kPressEnterText, stdout);
    std::fflush(stdout);
    WaitForEnter();
  }
  return status;
}

namespace {

// One run over the maps of `options`, in argument order: the console, the exit status, the batch
// and the maps of it that wait for their directory's sync.
class Run {
 public:
  Run(const Options& options, const RunHooks& hooks)
      : options_(options), hooks_(hooks), maps_(options.maps) {
    conversion_.keepLayout = options.keepLayout;
    conversion_.bracketed = options.bracketed;
    run_.dryRun = options.dryRun;
  }

  // The banner, every map in turn, and the exit status, as RunConversions tells them.
  int Go() {
    // A list's standard output holds nothing but names: the console goes nowhere.
    if (options_.list) CaptureConsole(&unlisted_);
    try {
      try {
        Start();
        for (std::size_t i = 0; i < maps_.size();) {
          if (TakeTurn(i)) ++i;
        }
        FinishGroup();
      } catch (const std::bad_alloc&) {
        FatalError("Out of memory");
      }
    } catch (const FatalErrorExit& fatal) {
      EndCapture();
      // The maps before the one that failed are finished first, as they were before its turn.
      FinishGroup();
      if (options_.list) {
        std::fprintf(stderr, "%s\n", fatal.message.c_str());
      } else {
        SayText(console_);
      }
      conversion_.outputFile.Abandon();
      status_ = 1;
    }
    if (options_.list) CaptureConsole(nullptr);
    // --check answers 0 for nothing to convert, 1 for something to convert, 2 for trouble.
    if (options_.check) return status_ != 0 ? 2 : anyWouldConvert_ ? 1 : 0;
    return status_;
  }

 private:
  // The banner and the fatal errors of the command line; the maps (with -r, those the folders
  // named hold), and the batch that converts them ahead where several jobs may.
  void Start() {
    if (!options_.quiet && !options_.list) {
      Say("KORVEL (V29)\n");
      Say("Face alignment converter, by the korvel team\n");
    }
    if (options_.action == Options::Action::kWrongOption) {
      FatalError("%s\nUsage: korvel [OPTION]... MAP...", options_.problem.c_str());
    }
    if (options_.maps.empty()) {
      FatalError("USAGE: korvel [mapfile]\nRenames the map to .old, then remaps entity values");
    }
    // What converting the maps one by one needs is held before anything else takes memory, with a
    // reserve to fall back on: a refusal then leaves the run lean, never short of that path.
    conversion_.outputFile.HoldBuffer();
    conversion_.source.HoldBuffer();
    HoldMemoryReserve(kMemoryReserve);
    // With -r the folders named stand for the maps under them; one that cannot be read is told
    // before any map, and the run goes on without it.
    std::unordered_set<std::string> withoutBackup, withoutTemporary;
    if (options_.recursive) {
      Walk walk = WalkNames(options_.maps);
      for (const Walk::Unreadable& folder : walk.unreadable) {
        // A list tells it apart from the names, where a script sees it.
        if (options_.list) {
          std::fprintf(stderr, "Couldn't read folder %s: %s\n", folder.folder.c_str(),
                       platform::ErrorText(folder.error).c_str());
        } else {
          Say("Couldn't read folder %s: %s\n", folder.folder.c_str(),
              platform::ErrorText(folder.error).c_str());
        }
        status_ = 1;
      }
      // A map found whose name opens a device is passed over, and the run goes on.
      for (const std::string& device : walk.devices) {
        if (options_.list) {
          std::fprintf(stderr, "Skipping %s: a device name on Windows\n", device.c_str());
        } else {
          Say("Skipping %s: a device name on Windows\n", device.c_str());
        }
        status_ = 1;
      }
      walked_ = std::move(walk.maps);
      maps_.clear();
      for (const std::string& map : walked_) maps_.push_back(map.c_str());
      withoutBackup = std::move(walk.withoutBackup);
      withoutTemporary = std::move(walk.withoutTemporary);
    }
    run_.Know(maps_, withoutBackup, withoutTemporary);
    // With one job, or one map, there is nothing to convert ahead of its turn, and neither the
    // processors nor the files open need be counted.
    if (maps_.size() < 2 || options_.jobs == 1) return;
    unsigned jobs =
        options_.jobs > 0 ? static_cast<unsigned>(options_.jobs) : platform::UsableProcessors();
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, maps_.size()));
    if (options_.jobs <= 0) jobs = JobsThatPay(maps_, jobs);
    if (jobs < 2) return;
    // The files open at once stay within the process's limit: the run's own few, two for each
    // map waiting in a group, and what is left for the batch, three for each worker at least.
    const std::size_t allowed = platform::OpenFilesAllowed();
    const std::size_t own = kRunFiles + 2 * kGroupMost;
    const std::size_t batchFiles = allowed > own ? allowed - own : 0;
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, batchFiles / 3));
    if (jobs > 1 && !ResourcesRefused()) {
      try {
        batch_.emplace(maps_, jobs, options_.dryRun, batchFiles, options_.keepLayout,
                       hooks_.prepared, options_.bracketed);
      } catch (const std::bad_alloc&) {
      }
      if (ResourcesRefused()) batch_.reset();
    }
  }

  // Map `i`'s turn; false when it is to be taken again, one by one, the batch let go because a
  // resource ran short.
  bool TakeTurn(std::size_t i) {
    const char* path = maps_[i];
    Prepared* prepared = batch_ ? batch_->Take(i) : nullptr;
    if (hooks_.turn) hooks_.turn(i, prepared != nullptr);
    if (!group_.empty() && !CanJoin(group_, path, prepared)) FinishGroup();
    if (ranShort_ || (batch_ && ResourcesRefused())) {
      batch_->Release(i);
      prepared = nullptr;
      EndBatch();
    }
    PendingReplace pending;
    const bool mayWait = batch_ && !options_.dryRun && group_.size() < kGroupMost;
    // In a batch the turn's text waits until the turn is known to stand: one that meets a
    // shortage is taken again, and told once.
    console_.clear();
    if (batch_ || options_.quiet || options_.list) CaptureConsole(&console_);
    // A fatal error propagates with the console still captured, which the run then prints.
    const TurnResult turn =
        ConvertMapFile(run_, conversion_, path, prepared, batch_ ? &*batch_ : nullptr,
                       mayWait ? &pending : nullptr);
    EndCapture();
    const bool done = turn.done;
    const bool failedShort = turn.failedShort;
    ranShort_ = turn.ranShort || (batch_ && ResourcesRefused());
    // What the cycle kept of a worker's result is its own now (a waiting map holds its converted
    // file): the result's room goes back to the workers at once.
    if (batch_) batch_->Release(i);
    if (failedShort) {
      // What the turn did, -j 1 would have done too up to where it failed; the map's turn begins
      // again without the batch, its temporary file made anew.
      conversion_.outputFile.Discard();
      console_.clear();
      EndBatch();
      return false;
    }
    if (pending.linked) {
      group_.push_back({std::move(pending), std::move(console_)});
      if (group_.size() == kGroupMost) FinishGroup();
    } else {
      // A cycle that ended without waiting follows the waiting ones on the console.
      FinishGroup();
      const bool wouldConvert = turn.wouldConvert;
      if (wouldConvert) anyWouldConvert_ = true;
      if (options_.list) {
        if (wouldConvert || !done) std::fprintf(stdout, "%s\n", path);
      } else if (!options_.quiet || !done || (options_.check && wouldConvert)) {
        SayText(console_);
      }
      console_.clear();
      if (!done) status_ = 1;
    }
    if (ranShort_) EndBatch();
    return true;
  }

  // One sync puts the backups of the maps waiting in the group on the disk; then each takes its
  // converted file's name, in order, and what it printed follows.
  void FinishGroup() {
    if (group_.empty()) return;
    const char* directory = group_.front().pending.path.c_str();
    platform::RanShort();
    bool synced = platform::SyncDirectoryOf(directory);
    if (!synced && batch_ && platform::RanShort()) {
      // What the batch holds ahead (descriptors, say) may be what the sync lacked.
      batch_->LetGo();
      ranShort_ = true;
      synced = platform::SyncDirectoryOf(directory);
    }
    // Taken off one by one, so that a failure part way leaves only the maps still waiting.
    while (!group_.empty()) {
      Waiting waiting = std::move(group_.front());
      group_.erase(group_.begin());
      if (!options_.quiet) SayText(waiting.console);
      // Quiet, a map's block is told once its replacement is known to have failed.
      std::string after;
      if (options_.quiet) CaptureConsole(&after);
      bool replaced = false;
      try {
        replaced = FinishReplace(run_, waiting.pending, &*batch_, synced);
      } catch (...) {
        EndCapture();
        if (options_.quiet) SayText(waiting.console + after);
        throw;
      }
      EndCapture();
      if (!replaced) {
        if (options_.quiet) SayText(waiting.console + after);
        status_ = 1;
      }
    }
  }

  // The console as it is between turns: standard output, or nowhere for a list.
  void EndCapture() { CaptureConsole(options_.list ? &unlisted_ : nullptr); }

  // The batch lets go of all it holds, the maps waiting in a group finished first as they would
  // be; the run goes on one map at a time, as -j 1 would, to the end.
  void EndBatch() {
    batch_->LetGo();
    FinishGroup();
    batch_.reset();
    ranShort_ = false;
  }

  const Options& options_;
  const RunHooks& hooks_;
  int status_ = 0;
  RunState run_;
  Conversion conversion_;
  // The maps of the run, and with -r the names found, which outlive the batch's workers.
  std::vector<std::string> walked_;
  std::vector<const char*> maps_;
  std::optional<Batch> batch_;
  // The maps of a batch in one directory whose backups are linked, in argument order, waiting for
  // the one sync that puts those links on the disk before each map takes its converted file's
  // name; and the text of the map being converted while they wait.
  std::vector<Waiting> group_;
  std::string console_;
  // A list's console between turns, which is never shown.
  std::string unlisted_;
  bool anyWouldConvert_ = false;
  // Resources ran short while a batch held some: it is let go before the next map's turn.
  bool ranShort_ = false;
};

}  // namespace

int RunConversions(const Options& options, const RunHooks& hooks) {
  return Run(options, hooks).Go();
}

}  // namespace korvel
