#include "tool/batch.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <set>
#include <system_error>
#include <utility>

#include "common/lean.h"
#include "tool/beside.h"
#include "tool/conversion.h"
#include "tool/convert_map.h"

namespace korvel {

unsigned JobsThatPay(const std::vector<const char*>& maps, unsigned jobs) {
  // Below this mean size on a tmpfs, -j 1 converts a folder of maps faster than the workers do.
  constexpr std::int64_t kSmallMaps = std::int64_t{16} << 10;
  constexpr std::size_t kSampled = 8;
  if (jobs <= 1) return jobs;
  std::int64_t bytes = 0;
  std::size_t sampled = 0;
  // Maps spread over the whole run, so that a few small ones first do not stand for large ones.
  const std::size_t looks = std::min(kSampled, maps.size());
  for (std::size_t look = 0; look < looks; ++look) {
    const char* map = maps[looks == 1 ? 0 : look * (maps.size() - 1) / (looks - 1)];
    platform::PathInfo info;
    int error = 0;
    if (!platform::LookAt(map, &info, &error) || info.kind != platform::PathKind::kRegular) {
      continue;
    }
    if (!platform::InMemory(map)) return jobs;
    bytes += info.size;
    ++sampled;
  }
  return sampled > 0 && bytes / static_cast<std::int64_t>(sampled) < kSmallMaps ? 1 : jobs;
}

namespace {

// The most a conversion's text can be for a map of `bytes` bytes: line feeds become CR LF, and
// the braces and quotes written add a few bytes to the shortest entities.
std::size_t MostTextFor(std::int64_t bytes) { return static_cast<std::size_t>(bytes) * 3 + 4096; }

}  // namespace

Batch::Batch(const std::vector<const char*>& maps, unsigned jobs, bool dryRun,
             std::size_t openFiles, bool keepLayout,
             std::function<void(std::size_t index)> prepared, bool bracketed)
    : maps_(maps),
      slots_(maps.size()),
      dryRun_(dryRun),
      keepLayout_(keepLayout),
      preparedHook_(std::move(prepared)),
      bracketed_(bracketed) {
  // The room each map may take, from its size now: a map that grows past it is converted at its
  // turn, and a name that is no regular file yet (an earlier map may make it) is left to its turn.
  // So is a file that an earlier map is, or has at its temporary or backup name: that map's turn
  // deletes or replaces it, which Windows refuses while a worker holds it open.
  using Identity = std::pair<std::uint64_t, std::uint64_t>;
  std::set<Identity> earlier;
  auto regular = [](const char* name, platform::PathInfo* info) {
    int error = 0;
    return platform::LookAt(name, info, &error) && info->kind == platform::PathKind::kRegular;
  };
  for (std::size_t i = 0; i < maps_.size(); ++i) {
    platform::PathInfo info;
    if (regular(maps_[i], &info)) {
      const Identity identity{info.device, info.inode};
      if (info.size >= 0 && MostTextFor(info.size) <= kBudget && earlier.count(identity) == 0) {
        slots_[i].need = MostTextFor(info.size);
      }
      earlier.insert(identity);
    }
    char backupName[kNameSize];
    char tempName[kNameSize];
    if (!NamesBeside(maps_[i], backupName, tempName)) continue;
    for (const char* name : {backupName, tempName}) {
      if (platform::PathInfo beside; regular(name, &beside)) {
        earlier.insert({beside.device, beside.inode});
      }
    }
  }
  // Each result ahead may hold a file open, and its worker the map too while it converts it; a few
  // per worker keep them all busy.
  assert(openFiles >= std::size_t{jobs} * 3);
  // With files flushed together, more of them ahead make each flush count for more.
  const std::size_t perWorker = dryRun_ ? 4 : 16;
  maxAhead_ = std::min(std::max<std::size_t>(4, std::size_t{jobs} * perWorker), openFiles - jobs);
  // The files waiting for a flush are at most the results ahead: their lists never grow later.
  made_.reserve(maxAhead_);
  flushing_.reserve(maxAhead_);
  // The system may refuse threads (a limit on processes or memory): the run then goes lean, and
  // lets the batch go (see ResourcesRefused); until then it goes on with the threads that started,
  // and with none converts each map at its turn and syncs in its place. Until the flusher runs,
  // and without it, each worker puts its own files on the disk.
  workers_.reserve(jobs);
  for (unsigned i = 0; i < jobs; ++i) {
    if (!StartThread([this] { Work(); }, workers_.emplace_back())) {
      workers_.pop_back();
      break;
    }
    if (i == 0 && !dryRun_ && StartThread([this] { FlushFiles(); }, flusher_)) {
      std::lock_guard<std::mutex> lock(mutex_);
      flushTogether_ = true;
    }
  }
  if (!dryRun_) StartThread([this] { SyncDirectories(); }, syncer_);
}

template <class Task>
bool Batch::StartThread(Task task, std::thread& thread) {
  try {
    thread = std::thread(task);
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  // The run goes on lean, and lets the batch go at its next turn.
  NoteResourcesRefused();
  return false;
}

void Batch::Replaced(const std::string& path) {
  // The replacement just made followed the sync after its own backup's link, which put the
  // previous replacement in the same directory on the disk.
  bool covered = !unsynced_.empty() &&
                 platform::DirectoryOf(unsynced_.c_str()) == platform::DirectoryOf(path.c_str());
  if (!unsynced_.empty() && !covered) {
    if (!syncer_.joinable()) {
      platform::SyncDirectoryOf(unsynced_.c_str());
    } else {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        toSync_.push_back(unsynced_);
      }
      syncable_.notify_one();
    }
  }
  unsynced_ = path;
}

void Batch::SyncDirectories() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    syncable_.wait(lock, [&] { return stopping_ || !toSync_.empty(); });
    if (toSync_.empty()) return;
    std::vector<std::string> paths;
    paths.swap(toSync_);
    lock.unlock();
    // One sync puts every change made in the directory before it on the disk.
    std::string last;
    for (const std::string& path : paths) {
      std::string directory = platform::DirectoryOf(path.c_str());
      if (directory != last) platform::SyncDirectoryOf(path.c_str());
      last = directory;
    }
    lock.lock();
  }
}

void Batch::FlushFiles() {
  // Enough files for one flush to pay, while the workers still have room to make more meanwhile.
  const std::size_t wave = std::clamp<std::size_t>(maxAhead_ / 4, 1, kWave);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    flushable_.wait(lock, [&] {
      return stopping_ || lettingGo_ || made_.size() >= wave || (runWaits_ && !made_.empty());
    });
    if (stopping_ || lettingGo_) return;
    // Every file made since the last flush goes in this one: the more, the fewer waits.
    flushing_.swap(made_);
    for (std::size_t index : flushing_) slots_[index].state = State::kFlushing;
    lock.unlock();
    Flush(flushing_);
    lock.lock();
    for (std::size_t index : flushing_) slots_[index].state = State::kReady;
    flushing_.clear();
    ready_.notify_all();
  }
}

void Batch::Flush(const std::vector<std::size_t>& indices) {
  // The files of one file system go on the disk with one flush of it, and each tells whether its
  // own writes failed; where the flush fails, each file's own sync tells which are there. A file
  // that is not gives no result: its map is converted at its turn, which tells the failure as it
  // meets it. (Nothing here allocates: the system may refuse memory on any thread.)
  for (std::size_t first = 0; first < indices.size(); ++first) {
    const std::uint64_t device = slots_[indices[first]].prepared.fileInfo.device;
    const auto onDevice = [&](std::size_t i) {
      return slots_[indices[i]].prepared.fileInfo.device == device;
    };
    bool seen = false;
    for (std::size_t i = 0; i < first && !seen; ++i) seen = onDevice(i);
    if (seen) continue;
    int error = 0;
    const bool flushed = platform::SyncFileSystemOf(slots_[indices[first]].prepared.file, &error);
    for (std::size_t i = first; i < indices.size(); ++i) {
      if (!onDevice(i)) continue;
      Prepared& prepared = slots_[indices[i]].prepared;
      // The flush may succeed where a write of one of its files failed.
      if (flushed ? !platform::WrittenBack(prepared.file, &error)
                  : !platform::SyncToDisk(prepared.file, &error)) {
        prepared = Prepared();
      }
    }
  }
}

Batch::~Batch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!unsynced_.empty()) toSync_.push_back(unsynced_);
    stopping_ = true;
  }
  workable_.notify_all();
  syncable_.notify_all();
  flushable_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  if (flusher_.joinable()) flusher_.join();
  // The syncer ends once it has synced every directory given to it.
  if (syncer_.joinable()) {
    syncer_.join();
  } else if (!unsynced_.empty()) {
    platform::SyncDirectoryOf(unsynced_.c_str());
  }
}

void Batch::LetGo() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lettingGo_ = true;
  }
  workable_.notify_all();
  flushable_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  if (flusher_.joinable()) flusher_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  made_.clear();
  for (std::size_t i = reached_; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.state == State::kReady || slot.state == State::kMade) {
      used_ -= slot.reserved;
      --ahead_;
      slot.reserved = 0;
      slot.prepared = Prepared();
    }
    slot.state = State::kPassed;
  }
}

Prepared* Batch::Take(std::size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  reached_ = std::max(reached_, index + 1);
  Slot& slot = slots_[index];
  if (slot.state == State::kWaiting) slot.state = State::kPassed;
  // A flush waits for more files only while the run does not wait for one of them.
  runWaits_ = true;
  if (slot.state == State::kMade) flushable_.notify_one();
  ready_.wait(lock, [&] {
    return slot.state != State::kPreparing && slot.state != State::kMade &&
           slot.state != State::kFlushing;
  });
  runWaits_ = false;
  if (slot.state != State::kReady || slot.prepared.outcome == Prepared::Outcome::kNone) {
    return nullptr;
  }
  return &slot.prepared;
}

void Batch::Release(std::size_t index) {
  Prepared done;
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[index];
    if (slot.state == State::kReady) {
      used_ -= slot.reserved;
      --ahead_;
      slot.reserved = 0;
      done = std::move(slot.prepared);
      slot.state = State::kPassed;
      freed = true;
    }
  }
  // One worker for the room freed; it wakes another if room is left (see Work). Waking them all
  // would take the processors from the run for nothing, map after map.
  if (freed) workable_.notify_one();
  // `done` goes here, outside the lock: its file closes and its text is freed.
}

void Batch::Work() {
  // Whatever a worker meets is printed, if at all, at the map's turn.
  fatalErrorsQuiet = true;
  Conversion conversion;
  conversion.keepLayout = keepLayout_;
  conversion.bracketed = bracketed_;
  // The workers keep every processor busy already; each reads and writes through a buffer that
  // stays in its processor's cache.
  conversion.source.SetOverlap(false);
  conversion.outputFile.SetOverlap(false);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    next_ = std::max(next_, reached_);
    if (stopping_ || lettingGo_ || next_ >= maps_.size()) return;
    std::size_t index = next_;
    // Claims go in argument order, each with its room in the budget, so that the map the run
    // waits for never waits for room held by later ones.
    if (slots_[index].need == 0) {
      ++next_;
      continue;
    }
    std::size_t need = slots_[index].need;
    if (used_ + need > kBudget || ahead_ >= maxAhead_) {
      workable_.wait(lock);
      continue;
    }
    Slot& slot = slots_[index];
    slot.state = State::kPreparing;
    slot.reserved = need;
    used_ += need;
    ++ahead_;
    ++next_;
    if (ahead_ < maxAhead_ && next_ < maps_.size()) workable_.notify_one();
    const bool together = flushTogether_;
    lock.unlock();
    const bool toFlush = Prepare(conversion, index, need, together);
    if (preparedHook_) preparedHook_(index);
    lock.lock();
    if (toFlush) {
      slot.state = State::kMade;
      made_.push_back(index);
      if (runWaits_ || made_.size() >= kWave) flushable_.notify_one();
    } else {
      slot.state = State::kReady;
      ready_.notify_one();
    }
  }
}

bool Batch::Prepare(Conversion& conversion, std::size_t index, std::size_t limit, bool together) {
  const char* path = maps_[index];
  Prepared& prepared = slots_[index].prepared;
  using Outcome = Prepared::Outcome;
  TextWriter& out = conversion.outputFile;
  try {
    int error = 0;
    platform::File map = platform::OpenForReading(path, &error, &prepared.map);
    if (!map.IsOpen()) return false;
    const std::int64_t length = prepared.map.size;
    // The text goes straight to a nameless file beside the map, where the system has them (the
    // turn then only names it), or else into memory.
    // A file that cannot take the map's permission bits is the turn's to meet.
    const bool toFile =
        !dryRun_ && MakeTemporaryFile(out, nullptr, path, prepared.map, &prepared.fileInfo,
                                      &error) == TemporaryMade::kMade;
    if (!toFile) {
      prepared.text.reserve(std::min(limit, static_cast<std::size_t>(length) / 4 * 5 + 65536));
      out.OpenMemory(&prepared.text, limit);
    }
    try {
      MapOutcome outcome = ConvertOpenMap(conversion, map, length, prepared.map);
      prepared.entityCount = conversion.entityCount;
      prepared.bracketedAxes = conversion.bracketedAxes;
      prepared.nulAt = conversion.nulAt;
      prepared.outcome = outcome == MapOutcome::kConverted   ? Outcome::kConverted
                         : outcome == MapOutcome::kMalformed ? Outcome::kMalformed
                         : outcome == MapOutcome::kHoldsNul  ? Outcome::kHoldsNul
                                                             : Outcome::kAlreadyConverted;
    } catch (const FatalErrorExit& fatal) {
      // A read that failed, a map that changed or a write that failed is the turn's to meet.
      if (fatal.kind == FatalKind::kReadFailure || out.Failed()) {
        out.Discard();
        prepared = Prepared();
        return false;
      }
      prepared.outcome = Outcome::kFatal;
      prepared.fatalMessage = fatal.message;
    }
    if (prepared.outcome == Outcome::kAlreadyConverted || prepared.outcome == Outcome::kHoldsNul) {
      out.Discard();
      return false;
    }
    if (!toFile) {
      // What converted before a fatal error stays, as it does in the temporary file.
      if (prepared.outcome == Outcome::kFatal) {
        out.Abandon();
      } else {
        out.Close(false);
      }
      return false;
    }
    // Only a whole conversion is put on the disk, as the turn would.
    if (prepared.outcome == Outcome::kConverted) {
      prepared.file = FinishTemporaryFile(out, prepared.map, &error, !together);
      if (!prepared.file.IsOpen()) {
        prepared = Prepared();
        return false;
      }
    } else {
      prepared.file = out.Finish(false);
    }
    if (!platform::Describe(prepared.file, &prepared.fileInfo, &error)) {
      prepared = Prepared();
      return false;
    }
    return prepared.outcome == Outcome::kConverted && together;
  } catch (const FatalErrorExit&) {
    out.Discard();
    prepared = Prepared();
  } catch (const MemoryLimitExceeded&) {
    out.Discard();
    prepared = Prepared();
  } catch (const std::bad_alloc&) {
    // The map is converted at its turn, by a run gone lean.
    NoteResourcesRefused();
    out.Discard();
    prepared = Prepared();
  }
  return false;
}

}  // namespace korvel
