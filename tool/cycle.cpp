#include "tool/cycle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/common.h"
#include "tool/batch.h"
#include "tool/conversion.h"
#include "tool/converted.h"
#include "tool/entity.h"
#include "tool/options.h"
#include "tool/tokens.h"

namespace korvel {

namespace {

using BackupMade = RunState::BackupMade;

// The size from which a map is read and written on threads beside the conversion's.
constexpr std::int64_t kOverlapFrom = std::int64_t{6} << 20;

}  // namespace

bool NamesBeside(const char* path, char* backupName, char* tempName) {
  // A map named by another name of its file has its backup and temporary file beside its own.
  const std::string name = platform::LongNameOf(path);
  std::size_t length = name.size();
  if (length >= kNameSize) return false;
  std::memcpy(backupName, name.c_str(), length + 1);
  RemoveExtension(backupName);
  std::size_t stem = std::strlen(backupName);
  if (stem + 4 >= kNameSize) return false;
  std::memcpy(tempName, backupName, stem);
  std::memcpy(backupName + stem, ".old", 5);
  std::memcpy(tempName + stem, ".tmp", 5);
  return true;
}

namespace {

// Where a name stands, so that a dry run can tell two names of one file apart from two files
// before either exists: its directory, by identity where the system gives one, and its last part.
std::string PlaceOf(const char* name) {
  std::string directory = platform::DirectoryOf(name);
  platform::PathInfo info;
  int error = 0;
  if (platform::LookAt(directory.c_str(), &info, &error) && info.inode != 0) {
    directory = std::to_string(info.device) + ":" + std::to_string(info.inode);
  }
  return directory + "/" + platform::LastPartKey(name);
}

bool IsDirectory(const char* name) {
  platform::PathInfo info;
  int error = 0;
  return platform::LookAt(name, &info, &error) && info.kind == platform::PathKind::kDirectory;
}

// The map converted earlier in this run whose backup now stands at `backupName`, if any; in a
// dry run, the one whose backup would.
const BackupMade* EarlierBackupAt(const RunState& run, const char* backupName, bool dryRun) {
  if (dryRun) {
    std::string place = PlaceOf(backupName);
    for (const BackupMade& made : run.backupsMade) {
      if (made.place == place) return &made;
    }
    return nullptr;
  }
  // The entry itself, which is what would be deleted: a symbolic link there loses no backup.
  platform::PathInfo info;
  int error = 0;
  if (!platform::LookAtEntry(backupName, &info, &error)) return nullptr;
  for (const BackupMade& made : run.backupsMade) {
    if (made.device == info.device && made.inode == info.inode) return &made;
  }
  return nullptr;
}

// True when `name` leads to the loaded map other than as a second hard link of the map's own
// entry: deleting or replacing it would then delete the map (a link "e1.map" to "e1.tmp", or a
// name the system takes for the map's own, as Windows does "x.tmp " for "x.tmp"). A second hard
// link, as a run killed after making the backup leaves, only loses a name.
bool ReachesMapAnotherWay(const char* name, const char* path, const platform::PathInfo& map) {
  int error = 0;
  platform::PathInfo target, entry, mapEntry;
  if (!platform::LookAt(name, &target, &error) || !target.SameFile(map)) return false;
  return !(platform::LookAtEntry(name, &entry, &error) &&
           platform::LookAtEntry(path, &mapEntry, &error) && entry.SameFile(mapEntry) &&
           mapEntry.links >= 2);
}

bool ReportChanged(const char* path, const char* tempName) {
  Say("Couldn't replace %s: it changed while it was being converted; the converted map stays in "
      "%s\n",
      path, tempName);
  return false;
}

// ConvertEntities with a token too large given back as -1, its line in *tooLargeLine, rather than
// made fatal at once: a map already in the new form may hold such tokens.
int ConvertEntitiesPastTokenLimit(Conversion& conversion, int* tooLargeLine) {
  struct Deferral {
    explicit Deferral(Conversion& c) : conversion(c) { conversion.tokenLimitDeferred = true; }
    ~Deferral() { conversion.tokenLimitDeferred = false; }
    Conversion& conversion;
  } deferral(conversion);
  try {
    return conversion.ConvertEntities();
  } catch (const TokenTooLargeExit& tooLarge) {
    *tooLargeLine = tooLarge.line;
    return -1;
  }
}

// Says what a replacement that did not happen left; records the backup of one that did, or of
// one that left the map at its backup name alone. True when it did.
bool ReportReplace(RunState& run, platform::ReplaceResult result, const char* path,
                   const char* backupName, const char* tempName, const platform::PathInfo& mapInfo,
                   Batch* batch) {
  switch (result) {
    case platform::ReplaceResult::kReplaced:
      if (batch != nullptr) batch->Replaced(path);
      break;
    case platform::ReplaceResult::kMapChanged:
      return ReportChanged(path, tempName);
    case platform::ReplaceResult::kReplacementGone:
      Say("Couldn't replace %s: %s was changed by another program; the map is untouched\n", path,
          tempName);
      return false;
    case platform::ReplaceResult::kNotReplaced:
      Say("Couldn't replace %s: the converted map stays in %s\n", path, tempName);
      return false;
    case platform::ReplaceResult::kOriginalAtBackup:
      // Recorded below all the same: the backup name holds the map's only copy, and no later map
      // of the run may take it, or the temporary name beside it.
      Say("Couldn't replace %s: the original is now %s and the converted map is %s\n", path,
          backupName, tempName);
      break;
  }
  run.backupsMade.push_back({mapInfo.device, mapInfo.inode, path, {}});
  return result == platform::ReplaceResult::kReplaced;
}

// A map of a batch whose backup is linked and whose rename waits for the group's sync, with what
// its cycle printed, which follows the earlier maps' last words.
struct Waiting {
  PendingReplace pending;
  std::string console;
};

// The most maps whose backups' links share one sync.
constexpr std::size_t kGroupMost = 32;
// The most files the run holds open of its own, beside those of the waiting maps and the batch:
// the standard streams, a map's and its cycle's, and room for some it was started with.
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
      if (name == path) return false;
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

MapOutcome ConvertOpenMap(Conversion& conversion, platform::File& map, std::int64_t length,
                          const platform::PathInfo& mapInfo) {
  conversion.source.OpenFile(map, length, mapInfo);
  // However the conversion ends, nothing reads the map after it: the caller closes it.
  struct ReadingEnds {
    ~ReadingEnds() { source.Stop(); }
    TextSource& source;
  } readingEnds{conversion.source};
  conversion.BeginSourceTokens();
  int tooLargeLine = 0;
  int result = ConvertEntitiesPastTokenLimit(conversion, &tooLargeLine);
  // What is met from here on is told after a failure of the writes made during the conversion.
  conversion.outputFile.Settle();
  if (result == -1) {
    // Only a map that fails the old form pays for this look.
    FormCheck form =
        conversion.source.Rewind() ? CheckConvertedText(conversion.source) : FormCheck::kReadFailed;
    if (form == FormCheck::kReadFailed) conversion.ReadFailure();
    if (form == FormCheck::kConverted) return MapOutcome::kAlreadyConverted;
  } else if (conversion.source.Finish() == TextSource::Fill::kFailed) {
    conversion.ReadFailure();
  }
  if (tooLargeLine != 0) FailTokenTooLarge(tooLargeLine);
  return result == -1 ? MapOutcome::kMalformed : MapOutcome::kConverted;
}

bool ConvertMapFile(RunState& run, Conversion& conversion, const char* path, bool dryRun,
                    Prepared* prepared, Batch* batch, PendingReplace* pending) {
  Say("--------------\n%s\n", path);

  char backupName[kNameSize];
  char tempName[kNameSize];
  if (!NamesBeside(path, backupName, tempName)) {
    FatalError("File name too long (%zu bytes): %s", std::strlen(path), path);
  }

  // Deleting the stale temporary file or the old backup would delete such a map itself.
  if (platform::NamesAlike(path, backupName) || platform::NamesAlike(path, tempName)) {
    Say("Refusing %s: it has the name of its own backup or temporary file\n", path);
    return false;
  }
  // Replacing that backup would lose the only copy of the earlier map's previous version.
  if (const BackupMade* earlier = EarlierBackupAt(run, backupName, dryRun)) {
    Say("Refusing %s: %s holds the previous version of %s\n", path, backupName,
        earlier->mapPath.c_str());
    return false;
  }

  // The map is known by the file that was opened, not by its name, from here to its replacement.
  platform::File map = OpenInputFile(path);
  platform::PathInfo mapInfo;
  int error = 0;
  if (!platform::Describe(map, &mapInfo, &error)) FatalError("File read failure");
  if (platform::TryLock(map) == platform::LockResult::kBusy) {
    Say("Refusing %s: another run is converting it\n", path);
    return false;
  }

  std::int64_t mapLength = FileLength(map);
  // Threads that read ahead and write behind pay for themselves from a few blocks on; on a smaller
  // map starting them and touching their memory costs more than the overlap saves.
  const bool overlap = mapLength >= kOverlapFrom;
  conversion.source.SetOverlap(overlap);
  conversion.outputFile.SetOverlap(overlap);

  for (const char* name : {tempName, backupName}) {
    if (ReachesMapAnotherWay(name, path, mapInfo)) {
      Say("Refusing %s: %s is the map itself under another name\n", path, name);
      return false;
    }
  }
  // The temporary file of another run converting a map of the same stem is not a stale one.
  if (platform::HeldByAnotherRun(tempName)) {
    Say("Refusing %s: another run is writing %s\n", path, tempName);
    return false;
  }

  // A conversion made ahead of the turn stands for this one only if the map is untouched since.
  if (prepared != nullptr && !prepared->map.Untouched(mapInfo)) prepared = nullptr;

  platform::PathInfo tempInfo;
  platform::File converted;
  if (dryRun) {
    // What the real run would meet here without writing: a directory is never deleted, and a
    // directory it may not write in takes no temporary file.
    if (IsDirectory(tempName) || !platform::MayCreateBeside(tempName)) {
      FatalError("Couldn't write to %s", tempName);
    }
    conversion.outputFile.OpenMemory(nullptr);
  } else {
    platform::Delete(tempName);
    // A conversion on the disk ahead of its turn only takes its name; where it cannot, the map
    // is converted now.
    if (prepared != nullptr && prepared->file.IsOpen()) {
      if (platform::LinkAnonymous(prepared->file, tempName, &error)) {
        converted = std::move(prepared->file);
        tempInfo = prepared->fileInfo;
      } else {
        prepared = nullptr;
      }
    }
    if (!converted.IsOpen()) {
      platform::File temp = platform::CreateExclusive(tempName, &error);
      if (!temp.IsOpen()) FatalError("Couldn't write to %s", tempName);
      platform::TryLock(temp);
      if (!platform::Describe(temp, &tempInfo, &error)) {
        temp = platform::File();
        platform::Delete(tempName);
        FatalError("Couldn't write to %s: %s", tempName, platform::ErrorText(error).c_str());
      }
      // The converted map keeps the map's permission bits, or it does not take the map's place.
      if (!platform::CopyAccess(temp, mapInfo, &error)) {
        temp = platform::File();
        platform::DeleteIfHolds(tempName, tempInfo);
        FatalError("Couldn't write to %s: %s", tempName, platform::ErrorText(error).c_str());
      }
      conversion.outputFile.OpenFile(std::move(temp), tempName, tempInfo);
    }
  }

  MapOutcome outcome = MapOutcome::kConverted;
  int entityCount = 0;
  if (prepared != nullptr) {
    entityCount = prepared->entityCount;
    if (!converted.IsOpen()) conversion.outputFile.Write(prepared->text);
    // The temporary file of a map that did not convert whole holds what converted before.
    if (prepared->outcome != Prepared::Outcome::kConverted) converted = platform::File();
    switch (prepared->outcome) {
      case Prepared::Outcome::kFatal:
        conversion.outputFile.Settle();
        FatalError("%s", prepared->fatalMessage.c_str());
      case Prepared::Outcome::kMalformed:
        outcome = MapOutcome::kMalformed;
        break;
      case Prepared::Outcome::kAlreadyConverted:
        outcome = MapOutcome::kAlreadyConverted;
        break;
      default:
        break;
    }
  } else {
    // The map is read as it is converted: a read that fails, or a map that turns out shorter,
    // longer or changed, ends the run with the temporary file removed.
    outcome = ConvertOpenMap(conversion, map, mapLength, mapInfo);
    entityCount = conversion.entityCount;
  }
  if (outcome == MapOutcome::kAlreadyConverted) {
    // The temporary file this run just made goes again: the map stays as it is.
    conversion.outputFile.Discard();
    Say("%s is already converted\n", path);
    return true;
  }
  if (outcome == MapOutcome::kMalformed) {
    conversion.outputFile.Close(false);
    Say("Error parsing %s\n", path);
    return false;
  }
  if (dryRun) {
    conversion.outputFile.Close(false);
    Say("%5i entities\n", entityCount);
    if (IsDirectory(backupName)) {
      Say("Couldn't replace %s: the converted map stays in %s\n", path, tempName);
      return false;
    }
    run.backupsMade.push_back({0, 0, path, PlaceOf(backupName)});
    return true;
  }
  if (!converted.IsOpen()) {
    if ((mapInfo.mode & 06000) != 0) {
      // A write by an unprivileged process clears the set-id bits, so they are given again after.
      conversion.outputFile.Flush();
      if (!platform::CopyAccess(conversion.outputFile.file(), mapInfo, &error)) {
        conversion.outputFile.Discard();
        FatalError("Couldn't write to %s: %s", tempName, platform::ErrorText(error).c_str());
      }
    }
    converted = conversion.outputFile.Finish();
  }
  Say("%5i entities\n", entityCount);

  // The old backup goes only while the map is still the one converted and is not that backup.
  if (!platform::NameHolds(path, mapInfo, true)) return ReportChanged(path, tempName);
  if (ReachesMapAnotherWay(backupName, path, mapInfo)) {
    Say("Couldn't replace %s: %s is now the map itself under another name; the converted map "
        "stays in %s\n",
        path, backupName, tempName);
    return false;
  }
  platform::Delete(backupName);
  const platform::ReplaceExpected expected{mapInfo, tempInfo};
  if (pending != nullptr) {
    platform::BackupLink link = platform::LinkBackup(path, backupName, tempName, expected);
    if (link.linked) {
      pending->linked = true;
      pending->path = path;
      pending->backupName = backupName;
      pending->tempName = tempName;
      pending->map = std::move(map);
      pending->converted = std::move(converted);
      pending->expected = expected;
      return true;
    }
    if (!link.replaceWhole) {
      return ReportReplace(run, link.result, path, backupName, tempName, mapInfo, batch);
    }
  }
  // In a batch the sync after the last move is left to the next map's cycle (see Batch::Replaced);
  // the backup's name is on the disk before the map's name changes all the same.
  platform::ReplaceResult result = platform::ReplaceKeepingBackup(
      path, backupName, tempName, map, converted, expected, batch == nullptr);
  return ReportReplace(run, result, path, backupName, tempName, mapInfo, batch);
}

bool FinishReplace(RunState& run, PendingReplace& pending, Batch* batch, bool linkSynced) {
  const char* path = pending.path.c_str();
  const char* backupName = pending.backupName.c_str();
  const char* tempName = pending.tempName.c_str();
  platform::ReplaceResult result = platform::ReplaceAfterLink(
      path, backupName, tempName, pending.expected, linkSynced, batch == nullptr);
  // The locks go once the names are settled.
  pending.map = platform::File();
  pending.converted = platform::File();
  pending.linked = false;
  return ReportReplace(run, result, path, backupName, tempName, pending.expected.map, batch);
}

int KorvelMain(int argc, char** argv) {
  const Options options = ReadOptions(argc, argv);
  int status = 0;
  // Help and the version are all that is printed, so that they can be read or parsed as such.
  if (options.action == Options::Action::kHelp) {
    std::fputs(kHelpText, stdout);
  } else if (options.action == Options::Action::kVersion) {
    std::fputs(VersionText().c_str(), stdout);
  } else {
    status = RunConversions(options);
  }
  if (std::fflush(stdout) != 0) status = 1;
  return status;
}

int RunConversions(const Options& options) {
  int status = 0;
  RunState run;
  Conversion conversion;
  conversion.keepLayout = options.keepLayout;
  std::optional<Batch> batch;
  // The maps of a batch in one directory whose backups are linked, in argument order, waiting for
  // the one sync that puts those links on the disk before each map takes its converted file's
  // name; and the text of the map being converted while they wait.
  std::vector<Waiting> group;
  std::string console;
  auto finishGroup = [&] {
    if (group.empty()) return;
    const bool synced = platform::SyncDirectoryOf(group.front().pending.path.c_str());
    // Taken off one by one, so that a failure part way leaves only the maps still waiting.
    while (!group.empty()) {
      Waiting waiting = std::move(group.front());
      group.erase(group.begin());
      SayText(waiting.console);
      if (!FinishReplace(run, waiting.pending, &*batch, synced)) status = 1;
    }
  };
  try {
    try {
      Say("KORVEL (V29)\n");
      Say("Face alignment converter, by the korvel team\n");
      if (options.action == Options::Action::kWrongOption) {
        FatalError("%s\nUsage: korvel [OPTION]... MAP...", options.problem.c_str());
      }
      if (options.maps.empty()) {
        FatalError("USAGE: korvel [mapfile]\nRenames the map to .old, then remaps entity values");
      }
      unsigned jobs =
          options.jobs > 0 ? static_cast<unsigned>(options.jobs) : platform::UsableProcessors();
      jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, options.maps.size()));
      // The files open at once stay within the process's limit: the run's own few, two for each
      // map waiting in a group, and what is left for the batch, three for each worker at least.
      const std::size_t allowed = platform::OpenFilesAllowed();
      const std::size_t own = kRunFiles + 2 * kGroupMost;
      const std::size_t batchFiles = allowed > own ? allowed - own : 0;
      jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, batchFiles / 3));
      // With one job, or one map, there is nothing to convert ahead of its turn.
      if (jobs > 1) {
        batch.emplace(options.maps, jobs, options.dryRun, batchFiles, options.keepLayout);
      }
      for (std::size_t i = 0; i < options.maps.size(); ++i) {
        const char* path = options.maps[i];
        Prepared* prepared = batch ? batch->Take(i) : nullptr;
        if (!group.empty() && !CanJoin(group, path, prepared)) finishGroup();
        PendingReplace pending;
        const bool mayWait = batch && !options.dryRun && group.size() < kGroupMost;
        console.clear();
        if (!group.empty()) CaptureConsole(&console);
        bool done = ConvertMapFile(run, conversion, path, options.dryRun, prepared,
                                   batch ? &*batch : nullptr, mayWait ? &pending : nullptr);
        CaptureConsole(nullptr);
        // What the cycle kept of a worker's result is its own now (a waiting map holds its
        // converted file): the result's room goes back to the workers at once.
        if (batch) batch->Release(i);
        if (pending.linked) {
          group.push_back({std::move(pending), std::move(console)});
          if (group.size() == kGroupMost) finishGroup();
          continue;
        }
        // A cycle that ended without waiting follows the waiting ones on the console.
        finishGroup();
        SayText(console);
        console.clear();
        if (!done) status = 1;
      }
      finishGroup();
    } catch (const std::bad_alloc&) {
      FatalError("Out of memory");
    }
  } catch (const FatalErrorExit&) {
    CaptureConsole(nullptr);
    // The maps before the one that failed are finished first, as they were before its turn.
    finishGroup();
    SayText(console);
    conversion.outputFile.Abandon();
    status = 1;
  }
  return status;
}

}  // namespace korvel
