#include "tool/batch.h"

#include <algorithm>
#include <new>

#include "tool/conversion.h"
#include "tool/cycle.h"

namespace korvel {

namespace {

// The most a conversion's text can be for a map of `bytes` bytes: line feeds become CR LF, and
// the braces and quotes written add a few bytes to the shortest entities.
std::size_t MostTextFor(std::int64_t bytes) { return static_cast<std::size_t>(bytes) * 3 + 4096; }

// Buffers a worker reads and writes through: a result is gathered in memory, so a large writer
// buffer would only copy it twice.
constexpr std::size_t kWorkerReadBuffer = std::size_t{256} << 10;
constexpr std::size_t kWorkerWriteBuffer = std::size_t{64} << 10;

}  // namespace

Batch::Batch(const std::vector<const char*>& maps, unsigned jobs, bool dryRun)
    : maps_(maps), slots_(maps.size()), dryRun_(dryRun) {
  // Each result ahead may hold a file open; a few per worker keep them all busy.
  maxAhead_ = std::max<std::size_t>(4, std::size_t{jobs} * 4);
  workers_.reserve(jobs);
  for (unsigned i = 0; i < jobs; ++i) workers_.emplace_back([this] { Work(); });
  if (!dryRun_) syncer_ = std::thread([this] { SyncDirectories(); });
}

void Batch::SyncDirectoryLater(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    toSync_.push_back(path);
  }
  changed_.notify_all();
}

void Batch::SyncDirectories() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !toSync_.empty(); });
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

Batch::~Batch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  // The syncer ends once it has synced every directory given to it.
  if (syncer_.joinable()) syncer_.join();
}

Prepared* Batch::Take(std::size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  reached_ = std::max(reached_, index + 1);
  Slot& slot = slots_[index];
  if (slot.state == State::kWaiting) slot.state = State::kPassed;
  changed_.wait(lock, [&] { return slot.state != State::kPreparing; });
  if (slot.state != State::kReady || slot.prepared.outcome == Prepared::Outcome::kNone) {
    return nullptr;
  }
  return &slot.prepared;
}

void Batch::Release(std::size_t index) {
  Prepared done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[index];
    if (slot.state == State::kReady) {
      used_ -= slot.reserved;
      --ahead_;
      slot.reserved = 0;
      done = std::move(slot.prepared);
      slot.state = State::kPassed;
    }
  }
  changed_.notify_all();
  // `done` goes here, outside the lock: its file closes and its text is freed.
}

void Batch::Work() {
  // Whatever a worker meets is printed, if at all, at the map's turn.
  fatalErrorsQuiet = true;
  Conversion conversion;
  conversion.source.SetBufferSize(kWorkerReadBuffer);
  conversion.outputFile.SetBufferSize(kWorkerWriteBuffer);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    next_ = std::max(next_, reached_);
    if (stopping_ || next_ >= maps_.size()) return;
    std::size_t index = next_;
    // Claims go in argument order, each with its room in the budget, so that the map the run
    // waits for never waits for room held by later ones.
    lock.unlock();
    platform::PathInfo info;
    int error = 0;
    bool looked = platform::LookAt(maps_[index], &info, &error);
    lock.lock();
    if (index != next_ || index < reached_) continue;
    std::size_t need = looked && info.size >= 0 ? MostTextFor(info.size) : 0;
    if (!looked || info.kind != platform::PathKind::kRegular || need > kBudget) {
      // Nothing to do ahead: the map's turn tells what it is.
      ++next_;
      continue;
    }
    if (used_ + need > kBudget || ahead_ >= maxAhead_) {
      changed_.wait(lock);
      continue;
    }
    Slot& slot = slots_[index];
    slot.state = State::kPreparing;
    slot.reserved = need;
    used_ += need;
    ++ahead_;
    ++next_;
    lock.unlock();
    Prepare(conversion, index, need);
    lock.lock();
    slot.state = State::kReady;
    changed_.notify_all();
  }
}

void Batch::Prepare(Conversion& conversion, std::size_t index, std::size_t limit) {
  const char* path = maps_[index];
  Prepared& prepared = slots_[index].prepared;
  using Outcome = Prepared::Outcome;
  try {
    int error = 0;
    platform::File map = platform::OpenForReading(path, &error);
    std::int64_t length = 0;
    if (!map.IsOpen() || !platform::Describe(map, &prepared.map, &error) ||
        !platform::MeasureLength(map, &length, &error)) {
      return;
    }
    conversion.outputFile.OpenMemory(&prepared.text, limit);
    try {
      MapOutcome outcome = ConvertOpenMap(conversion, map, length, prepared.map);
      prepared.entityCount = conversion.entityCount;
      prepared.outcome = outcome == MapOutcome::kConverted   ? Outcome::kConverted
                         : outcome == MapOutcome::kMalformed ? Outcome::kMalformed
                                                             : Outcome::kAlreadyConverted;
      if (outcome == MapOutcome::kAlreadyConverted) {
        conversion.outputFile.Discard();
      } else {
        conversion.outputFile.Close(false);
      }
    } catch (const FatalErrorExit& fatal) {
      // A read that failed, or a map that changed, is the turn's to meet again.
      if (fatal.message == "File read failure") {
        conversion.outputFile.Discard();
        prepared = Prepared();
        return;
      }
      conversion.outputFile.Abandon();
      prepared.outcome = Outcome::kFatal;
      prepared.fatalMessage = fatal.message;
      return;
    }
    if (prepared.outcome != Outcome::kConverted || dryRun_) return;

    // The converted text put on the disk ahead of its turn, under no name: the turn names it.
    platform::File file = platform::CreateAnonymousBeside(path, &error);
    if (!file.IsOpen()) return;
    platform::TryLock(file);
    platform::CopyAccess(file, prepared.map);
    if (!platform::WriteAll(file, prepared.text.data(), prepared.text.size(), &error)) return;
    // A write by an unprivileged process clears the set-id bits, so they are given again after.
    if ((prepared.map.mode & 06000) != 0) platform::CopyAccess(file, prepared.map);
    if (!platform::SyncToDisk(file, &error) ||
        !platform::Describe(file, &prepared.fileInfo, &error)) {
      return;
    }
    prepared.file = std::move(file);
    prepared.text = std::string();
  } catch (const FatalErrorExit&) {
    prepared = Prepared();
  } catch (const MemoryLimitExceeded&) {
    conversion.outputFile.Discard();
    prepared = Prepared();
  } catch (const std::bad_alloc&) {
    conversion.outputFile.Discard();
    prepared = Prepared();
  }
}

}  // namespace korvel
