#include "tool/cycle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/common.h"
#include "tool/batch.h"
#include "tool/conversion.h"
#include "tool/entity.h"
#include "tool/forms.h"
#include "tool/options.h"
#include "tool/tokens.h"
#include "tool/walk.h"

namespace korvel {

namespace {

using BackupMade = RunState::BackupMade;

// The size from which a map is read and written on threads beside the conversion's.
constexpr std::int64_t kOverlapFrom = std::int64_t{6} << 20;

// The address space the run holds to fall back on: more than any one allocation of the lean path.
constexpr std::size_t kMemoryReserve = std::size_t{4} << 20;

}  // namespace

bool NamesBeside(const char* path, char* backupName, char* tempName) {
  // A name too long is told as such before the system is asked for the file's own name.
  if (std::strlen(path) >= kNameSize) return false;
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

// Whether the map at `path` is named as its own backup or temporary file. The names come from the
// map's own name, which is compared too where it was given by another (a short name on Windows).
bool HasItsOwnBackupOrTemporaryName(const char* path, const char* backupName,
                                    const char* tempName) {
  const std::string ownName = platform::LongNameOf(path);
  for (const char* name : {path, ownName.c_str()}) {
    if (platform::NamesAlike(name, backupName) || platform::NamesAlike(name, tempName)) return true;
  }
  return false;
}

// While it stands, a fatal error on this thread prints nothing: a reading made only to look at
// a map, whose errors the conversion itself meets and tells.
struct QuietFatalErrors {
  QuietFatalErrors() : before(fatalErrorsQuiet) { fatalErrorsQuiet = true; }
  ~QuietFatalErrors() { fatalErrorsQuiet = before; }
  QuietFatalErrors(const QuietFatalErrors&) = delete;
  QuietFatalErrors& operator=(const QuietFatalErrors&) = delete;
  bool before;
};

// A directory by identity where the system gives one, so that two names of it are one key;
// otherwise by its name.
std::string FolderKey(std::string directory) {
  platform::PathInfo info;
  int error = 0;
  if (platform::LookAt(directory.c_str(), &info, &error) && info.inode != 0) {
    directory = std::to_string(info.device) + ":" + std::to_string(info.inode);
  }
  return directory;
}

// Where a name stands, so that a dry run can tell two names of one file apart from two files
// before either exists: its directory, by identity where the system gives one, and its last part.
std::string PlaceOf(const char* name) {
  return FolderKey(platform::DirectoryOf(name)) + "/" + platform::LastPartKey(name);
}

// A look at `name` that failed for want of a resource (memory, say) tells nothing of what stands
// there: the run stops rather than take the name for empty.
void StopIfShort(const char* name, int error) {
  if (platform::IsShortage(error)) {
    FatalError("Error opening %s: %s", name, platform::ErrorText(error).c_str());
  }
}

// Whether `name` itself is a directory, which no deletion removes; a symbolic link is deleted as
// a link, wherever it leads.
bool IsDirectory(const char* name) {
  platform::PathInfo info;
  int error = 0;
  return platform::LookAtEntry(name, &info, &error) && info.kind == platform::PathKind::kDirectory;
}

// The map converted earlier in this run whose backup now stands at `backupName` (whose entry is
// `backup`), if any; in a dry run, the one whose backup would.
const BackupMade* EarlierBackupAt(const RunState& run, const char* backupName,
                                  const platform::PathInfo& backup, bool dryRun) {
  // The latest first: a file that is the backup of two maps (two names of one file) is the
  // backup of the later one at its name.
  if (dryRun) {
    if (const BackupMade* made = run.backupsMade.ByPlace(PlaceOf(backupName))) return made;
  }
  // The entry itself, which is what would be deleted: a symbolic link there loses no backup. In
  // a dry run, a file there that an earlier map's backup would be (another name of that map).
  if (backup.kind == platform::PathKind::kMissing) return nullptr;
  return run.backupsMade.ByFile(backup.device, backup.inode);
}

// True when `name` leads to the loaded map other than as a second hard link of the map's own
// entry: deleting or replacing it would then delete the map (a link "e1.map" to "e1.tmp", or a
// name the system takes for the map's own, as Windows does "x.tmp " for "x.tmp"). A second hard
// link, as a run killed after making the backup leaves, only loses a name.
bool ReachesMapAnotherWay(const char* name, const char* path, const platform::PathInfo& map) {
  int error = 0;
  platform::PathInfo target, entry, mapEntry;
  if (!platform::LookAt(name, &target, &error)) {
    StopIfShort(name, error);
    return false;
  }
  if (!target.SameFile(map)) return false;
  return !(platform::LookAtEntry(name, &entry, &error) &&
           platform::LookAtEntry(path, &mapEntry, &error) && entry.SameFile(mapEntry) &&
           mapEntry.links >= 2);
}

// What stands at `path` for the map open as `map`: a symbolic link that leads to it, or the map.
platform::PathInfo EntryOpened(const char* path, const platform::PathInfo& map) {
  platform::PathInfo entry, target;
  int error = 0;
  if (platform::LookAtEntry(path, &entry, &error) && entry.kind == platform::PathKind::kLink &&
      platform::LookAt(path, &target, &error) && target.SameFile(map)) {
    return entry;
  }
  return map;
}

// Up to `most` bytes of the open file from its start, as far as its text goes (to a NUL).
std::string StartOf(platform::File& file, std::size_t most) {
  std::string text(most, '\0');
  int error = 0;
  text.resize(platform::ReadAt(file, 0, text.data(), most, &error));
  text.resize(std::min(text.size(), text.find('\0')));
  return text;
}

// Whether the conversion of `text` goes to its end, without a malformed face line or a fatal error.
bool ConvertsToItsEnd(const std::string& text) {
  const QuietFatalErrors quiet;
  try {
    Conversion conversion;
    return conversion.ConvertText(text.c_str(), nullptr) == 0;
  } catch (const FatalErrorExit&) {
    return false;
  }
}

// Whether the first face line in the map's first bytes has the old form's 19 tokens: then the map
// is converted, or fails as an old one. A map in the new form, whose first face line has more, is
// never taken for one here; nor is one whose first face line stands further in, or that has none.
// A text that ends at a NUL byte within those bytes, with more than NUL bytes after it, sets
// *nulAt to its offset where the conversion would reach that NUL, as it then does in the batch.
bool StartsInOldForm(platform::File& map, std::int64_t length, std::int64_t* nulAt) {
  // Most maps hold their first face line in their first few hundred bytes.
  const auto look = [&](std::size_t bytes) {
    const std::size_t most =
        std::min(bytes, static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    const std::string text = StartOf(map, most);
    const auto nul = static_cast<std::int64_t>(text.size());
    if (text.size() < most && ConvertsToItsEnd(text) &&
        TextSource::AfterNul(map, length, nul) == TextSource::Fill::kMore) {
      *nulAt = nul;
    }
    return FirstFaceTokens(text);
  };
  int tokens = look(std::size_t{4} << 10);
  if (tokens <= 0 && *nulAt < 0 && length > (std::int64_t{4} << 10)) {
    tokens = look(std::size_t{64} << 10);
  }
  return tokens == 19;
}

// The map named in this run that `entry` (what stands at a name) is, other than the file at
// `path`, or whose previous version it is; nullptr when there is none. Deleting or replacing the
// name would delete that map, the file a link given as that map leads to, or that map's backup.
const RunState::Named* NamedMapAt(const RunState& run, const platform::PathInfo& entry,
                                  const char* path) {
  platform::PathInfo self, selfEntry;
  int error = 0;
  if (entry.kind == platform::PathKind::kMissing) return nullptr;
  auto same = [&](const platform::PathInfo& own) {
    return own.device == entry.device && own.inode == entry.inode;
  };
  // The map's own file at that name is the other checks' (ReachesMapAnotherWay).
  if ((platform::LookAt(path, &self, &error) && same(self)) ||
      (platform::LookAtEntry(path, &selfEntry, &error) && same(selfEntry))) {
    return nullptr;
  }
  const RunState::Named key{entry.device, entry.inode, nullptr, false};
  auto found = std::lower_bound(run.named.begin(), run.named.end(), key);
  if (found == run.named.end() || key < *found) return nullptr;
  return &*found;
}

// True when the regular file at `name` is a converted map: it holds face lines and reads whole as
// a map in the new form, or holds none and its conversion is the map itself. Any other map
// without face lines is converted again.
bool ConvertedMap(const char* name) {
  int error = 0;
  platform::File file = platform::OpenForReading(name, &error);
  std::int64_t length = 0;
  if (!file.IsOpen() || !platform::MeasureLength(file, &length, &error)) return false;
  const std::string text = StartOf(file, static_cast<std::size_t>(length));
  // The form check sees past a byte-order mark and reads lone carriage returns as line ends.
  const FormCheck form = NewFormOf(text.c_str());
  if (form == FormCheck::kNoFaceLines && text.size() == static_cast<std::size_t>(length)) {
    platform::PathInfo info;
    return platform::Describe(file, &info, &error) && ConvertsToItself(file, length, info);
  }
  return form == FormCheck::kConverted || form == FormCheck::kBracketedAxes;
}

// The stem of a name's last part, as LastPartKey tells names apart: "e1" for "maps/e1.txt".
std::string StemKey(const std::string& name) {
  std::string stem = name;
  RemoveExtension(stem.data());
  stem.resize(std::strlen(stem.c_str()));
  return platform::LastPartKey(stem.c_str());
}

// The names in the folder `directory`, by stem, read at the first map there that needs them;
// nullptr when the system lacked what it takes to read it, which is tried again at the next map.
// With `stopIfShort` (in a batch, whose turn is then taken again one by one), that shortage is
// fatal instead.
const RunState::Folder* FolderOf(RunState& run, const std::string& directory, bool stopIfShort) {
  std::string key = FolderKey(directory);
  if (auto known = run.folders.find(key); known != run.folders.end()) return &known->second;
  std::vector<platform::DirectoryEntry> entries;
  int error = 0;
  const bool read = platform::ReadDirectory(directory.c_str(), &entries, &error);
  if (!read && platform::IsShortage(error)) {
    if (stopIfShort) StopIfShort(directory.c_str(), error);
    return nullptr;
  }
  RunState::Folder& folder = run.folders[std::move(key)];
  folder.read = read;
  for (platform::DirectoryEntry& entry : entries) {
    if (entry.kind == platform::PathKind::kDirectory) continue;
    folder.byStem[StemKey(entry.name)].push_back(std::move(entry.name));
  }
  // Byte order, so that the first of several is the same on every file system.
  for (auto& [stem, names] : folder.byStem) std::sort(names.begin(), names.end());
  return &folder;
}

// Another file of the stem of `path`, in its folder or given in this run, whatever its extension,
// that is a map in the new form, when the backup name holds a file: that backup is then the other
// file's previous version, which a run before this one made and replacing it would lose.
std::string ConvertedSiblingOf(RunState& run, const char* path, const char* backupName,
                               const char* tempName, const platform::PathInfo& backup,
                               bool inBatch) {
  platform::PathInfo self;
  int error = 0;
  if (backup.kind != platform::PathKind::kRegular || !platform::LookAt(path, &self, &error)) {
    return {};
  }
  const std::string stemPath(backupName, std::strlen(backupName) - 4);
  const std::size_t lastPart = stemPath.find_last_of(platform::NameSeparators());
  const std::string prefix =
      lastPart == std::string::npos ? std::string() : stemPath.substr(0, lastPart + 1);
  const std::string directory = platform::DirectoryOf(backupName);
  std::vector<std::string> candidates;
  if (auto given = run.byBackupPlace.find(PlaceOf(backupName)); given != run.byBackupPlace.end()) {
    candidates.assign(given->second.begin(), given->second.end());
  }
  const RunState::Folder* folder = FolderOf(run, directory, inBatch);
  if (folder != nullptr) {
    if (auto names = folder->byStem.find(StemKey(stemPath)); names != folder->byStem.end()) {
      for (const std::string& name : names->second) candidates.push_back(prefix + name);
    }
  }
  // A folder that cannot be listed may still be looked in.
  if (folder == nullptr || !folder->read) candidates.push_back(stemPath + ".map");
  for (const std::string& candidate : candidates) {
    platform::PathInfo other;
    // The backup and the temporary file are no map of the stem; the map itself is known by its
    // file, not by its name: "e1.MAP" is another map than "e1.map" where the system tells the two
    // apart.
    // The name itself is the map, whatever another run puts there between two looks.
    if (candidate == path || platform::NamesAlike(candidate.c_str(), backupName) ||
        platform::NamesAlike(candidate.c_str(), tempName) ||
        !platform::LookAt(candidate.c_str(), &other, &error) ||
        other.kind != platform::PathKind::kRegular || other.SameFile(self)) {
      continue;
    }
    if (ConvertedMap(candidate.c_str())) return candidate;
  }
  return {};
}

// Where the chain of symbolic links at `path` leads in the real run, as a dry run foresees it:
// each link followed in turn, to the end of the chain or to the first name this run has made or
// converted, which by then holds what the run put there.
struct DryLinkEnd {
  const BackupMade* backup = nullptr;     // a backup this run makes
  const BackupMade* temporary = nullptr;  // a temporary file an earlier map left
  bool convertedMap = false;              // a map converted earlier in the run
};
DryLinkEnd FollowDryLinks(const RunState& run, const char* path) {
  DryLinkEnd end;
  std::string name = path;
  std::string target;
  // As many links as the system follows in one name.
  for (int hop = 0; hop < 40 && platform::LinkTarget(name.c_str(), &target) && !target.empty();
       ++hop) {
    name = target[0] == '/' ? target : platform::DirectoryOf(name.c_str()) + "/" + target;
    const std::string place = PlaceOf(name.c_str());
    end.backup = run.backupsMade.ByPlace(place);
    end.temporary = end.backup == nullptr ? run.temporariesLeft.ByPlace(place) : nullptr;
    end.convertedMap = run.backupsMade.MapAt(place);
    if (end.backup != nullptr || end.temporary != nullptr || end.convertedMap) break;
  }
  return end;
}

// Whether the map `text`, once converted (with `keepLayout` as the run's), is left as it is: in
// the new form with face lines, or a map whose conversion gives it back as it is (see
// ConvertsToItself). That is what the real run finds through a link to a map it converted
// earlier, which a dry run leaves as it was.
bool ConversionLeftAsItIs(const std::string& text, bool keepLayout) {
  const QuietFatalErrors quiet;
  std::string converted, again;
  try {
    Conversion first;
    first.keepLayout = keepLayout;
    if (first.ConvertText(text.c_str(), &converted) != 0) return false;
    const FormCheck form = NewFormOf(converted.c_str());
    if (form == FormCheck::kConverted || form == FormCheck::kBracketedAxes) return true;
    if (form != FormCheck::kNoFaceLines) return false;
    Conversion second;
    second.tokenLimitDeferred = true;
    if (second.ConvertText(converted.c_str(), &again) != 0) return false;
  } catch (const FatalErrorExit&) {
    return false;
  } catch (const TokenTooLargeExit&) {
    return true;
  }
  return again == converted;
}

// The form of the map open as `map`, read whole; a map that cannot be read on is "File read
// failure". A map without face lines is kConverted when its conversion would give it back as it
// is, and otherwise kOldForm, with *nulAt the offset of a NUL byte that ends its text early, with
// more than NUL bytes after it (else -1).
FormCheck FormOfOpenMap(Conversion& conversion, platform::File& map, std::int64_t length,
                        const platform::PathInfo& mapInfo, std::int64_t* nulAt) {
  conversion.source.OpenFile(map, length, mapInfo);
  const char* textEnd = nullptr;
  FormCheck form = CheckNewForm(conversion.source, &textEnd);
  *nulAt = -1;
  if (form == FormCheck::kNoFaceLines &&
      conversion.source.AfterText(textEnd, nulAt) == TextSource::Fill::kFailed) {
    form = FormCheck::kReadFailed;
  }
  conversion.source.Stop();
  if (form == FormCheck::kReadFailed) conversion.ReadFailure();
  if (form != FormCheck::kNoFaceLines) return form;
  return *nulAt < 0 && ConvertsToItself(map, length, mapInfo) ? FormCheck::kConverted
                                                              : FormCheck::kOldForm;
}

// What is said of a map left as it is, being in a new form already.
void SayInNewForm(const char* path, bool bracketedAxes) {
  if (bracketedAxes) {
    Say("%s is in the bracketed-axes form; nothing to convert\n", path);
  } else {
    Say("%s is already converted\n", path);
  }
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
                   const char* backupName, const char* tempName, const platform::PathInfo& mapEntry,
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
      ++run.notReplaced;
      return false;
    case platform::ReplaceResult::kOriginalAtBackup:
      // Recorded below all the same: the backup name holds the map's only copy, and no later map
      // of the run may take it, or the temporary name beside it.
      Say("Couldn't replace %s: the original is now %s and the converted map is %s\n", path,
          backupName, tempName);
      break;
  }
  run.backupsMade.Add({mapEntry.device, mapEntry.inode, path, backupName, {}, {}});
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

MapOutcome ConvertOpenMap(Conversion& conversion, platform::File& map, std::int64_t length,
                          const platform::PathInfo& mapInfo) {
  conversion.source.OpenFile(map, length, mapInfo);
  // However the conversion ends, nothing reads the map after it: the caller closes it.
  struct ReadingEnds {
    ~ReadingEnds() { source.Stop(); }
    TextSource& source;
  } readingEnds{conversion.source};
  conversion.BeginSourceTokens();
  conversion.bracketedAxes = false;
  int tooLargeLine = 0;
  int result = ConvertEntitiesPastTokenLimit(conversion, &tooLargeLine);
  // What is met from here on is told after a failure of the writes made during the conversion.
  conversion.outputFile.Settle();
  if (result == -1) {
    // Only a map that fails the old form pays for this look.
    FormCheck form =
        conversion.source.Rewind() ? CheckNewForm(conversion.source) : FormCheck::kReadFailed;
    if (form == FormCheck::kReadFailed) conversion.ReadFailure();
    conversion.bracketedAxes = form == FormCheck::kBracketedAxes;
    if (form == FormCheck::kConverted || conversion.bracketedAxes ||
        (form == FormCheck::kNoFaceLines && tooLargeLine != 0)) {
      return MapOutcome::kAlreadyConverted;
    }
  } else {
    // A text that ends at a NUL byte is refused where more than NUL bytes follow: they would go.
    conversion.nulAt = -1;
    if (conversion.source.AfterText(conversion.tokenCursor, &conversion.nulAt) ==
            TextSource::Fill::kFailed ||
        conversion.source.Finish() == TextSource::Fill::kFailed) {
      conversion.ReadFailure();
    }
    if (conversion.nulAt >= 0) return MapOutcome::kHoldsNul;
    // Only a conversion as long as the map may be the map itself, and then it is left as it is.
    if (conversion.outputFile.Length() == length && ConvertsToItself(map, length, mapInfo)) {
      return MapOutcome::kAlreadyConverted;
    }
  }
  if (tooLargeLine != 0) FailTokenTooLarge(tooLargeLine);
  return result == -1 ? MapOutcome::kMalformed : MapOutcome::kConverted;
}

bool ConvertsToItself(platform::File& map, std::int64_t length, const platform::PathInfo& mapInfo) {
  Conversion again;
  constexpr std::size_t kBuffer = std::size_t{64} << 10;
  again.source.SetBufferSize(kBuffer);
  again.source.SetOverlap(false);
  again.outputFile.SetBufferSize(kBuffer);
  again.outputFile.SetOverlap(false);
  again.outputFile.OpenComparing(map);
  again.source.OpenFile(map, length, mapInfo);
  again.BeginSourceTokens();
  // Whatever this reading meets, the conversion itself meets and tells.
  const QuietFatalErrors quiet;
  int tooLargeLine = 0;
  try {
    const int result = ConvertEntitiesPastTokenLimit(again, &tooLargeLine);
    // The old form cannot read a token past its limit, which the new forms read.
    if (tooLargeLine != 0) return true;
    if (result != 0) return false;
    again.outputFile.Flush();
  } catch (const FatalErrorExit&) {
    return false;
  }
  return again.outputFile.ComparedSame(length);
}

namespace {

// One map's turn: what its cycle knows, stage by stage.
struct Turn {
  Turn(RunState& run, Conversion& conversion, const char* path, bool dryRun, Prepared* prepared,
       Batch* batch, PendingReplace* pending)
      : run(run),
        conversion(conversion),
        path(path),
        dryRun(dryRun),
        prepared(prepared),
        batch(batch),
        pending(pending) {}

  RunState& run;
  Conversion& conversion;
  const char* path;
  bool dryRun;
  Prepared* prepared;  // the worker's result, while it stands for this turn
  Batch* batch;
  PendingReplace* pending;
  char backupName[kNameSize] = {};
  char tempName[kNameSize] = {};
  platform::PathInfo backupEntry, tempEntry;  // what stood at those names before the turn
  platform::File map;                         // the map as opened: known by it from here on
  platform::PathInfo mapInfo, mapEntry;       // the file opened, and what stood at its name
  std::int64_t mapLength = 0;
  platform::File converted;  // the temporary file, once it holds the whole conversion
  platform::PathInfo tempInfo;
  int entityCount = 0;
  bool bracketedAxes = false;
  std::int64_t nulAt = -1;  // a NUL byte that ends the text early, with more after it
  int reopened = 0;         // the times the map was opened again, replaced before its lock
};

// Names and refusals: the backup and temporary names, and every reason to leave the map alone that
// the names tell before it is opened. True when the map was refused (and that was said).
bool RefusedByItsNames(Turn& turn) {
  const char* path = turn.path;
  if (!NamesBeside(path, turn.backupName, turn.tempName)) {
    FatalError("File name too long (%zu bytes): %s", std::strlen(path), path);
  }
  const char* backupName = turn.backupName;
  const char* tempName = turn.tempName;
  // Deleting the stale temporary file or the old backup would delete such a map itself.
  if (HasItsOwnBackupOrTemporaryName(path, backupName, tempName)) {
    Say("Refusing %s: it has the name of its own backup or temporary file\n", path);
    return true;
  }
  int lookError = 0;
  for (const auto& [name, entry] :
       {std::pair<const char*, platform::PathInfo*>{backupName, &turn.backupEntry},
        {tempName, &turn.tempEntry}}) {
    std::string ownName;
    if (!platform::OwnNameOf(name, entry, &ownName, &lookError)) {
      StopIfShort(name, lookError);
      continue;
    }
    // A name that opens a file of another name (Windows' short name of another file) would delete
    // or replace that file.
    const std::string_view built = platform::LastPartOf(name);
    if (!ownName.empty() && !platform::SameLastPart(ownName, built)) {
      Say("Refusing %s: %s opens %.*s%s, another file\n", path, name,
          static_cast<int>(std::strlen(name) - built.size()), name, ownName.c_str());
      return true;
    }
  }
  // Replacing that backup would lose the only copy of the earlier map's previous version.
  if (const BackupMade* earlier =
          EarlierBackupAt(turn.run, backupName, turn.backupEntry, turn.dryRun)) {
    Say("Refusing %s: %s holds the previous version of %s\n", path, backupName,
        earlier->mapPath.c_str());
    return true;
  }
  // So would replacing the backup an earlier run made for another map of the stem.
  if (const std::string sibling = ConvertedSiblingOf(turn.run, path, backupName, tempName,
                                                     turn.backupEntry, turn.batch != nullptr);
      !sibling.empty()) {
    Say("Refusing %s: %s holds the previous version of %s\n", path, backupName, sibling.c_str());
    return true;
  }
  // A stale temporary file or an older backup is deleted only if it is no map of this run.
  for (const auto& [name, entry] :
       {std::pair<const char*, const platform::PathInfo&>{tempName, turn.tempEntry},
        {backupName, turn.backupEntry}}) {
    if (const RunState::Named* named = NamedMapAt(turn.run, entry, path)) {
      // This map's own earlier file at its backup name is its previous version, which another
      // run, converting it since this one began, made its backup.
      if (name == backupName && !named->previous && std::strcmp(named->path, path) == 0) continue;
      Say(named->previous ? "Refusing %s: %s holds the previous version of %s\n"
                          : "Refusing %s: %s is %s, a map named in this run\n",
          path, name, named->path);
      return true;
    }
  }
  return false;
}

// A link to a backup this run made would convert that backup, and keep a link to it as this map's
// backup: the earlier map's previous version would then be in the hands of two maps. So would a
// link to the temporary file an earlier map left. True when the map is such a link (and was
// refused); `map` is the file opened, which a dry run does not need.
bool RefusedAsLinkToFileMade(const Turn& turn, const platform::PathInfo* map) {
  const RunState& run = turn.run;
  DryLinkEnd end;
  if (turn.dryRun) {
    end = FollowDryLinks(run, turn.path);
  } else {
    end.backup = run.backupsMade.ByFile(map->device, map->inode);
    end.temporary = run.temporariesLeft.ByFile(map->device, map->inode);
    // A temporary file left counts while it stands at its name: one a later turn deleted may have
    // given its number to a file made since.
    platform::PathInfo entry;
    int error = 0;
    if (end.temporary != nullptr &&
        !(platform::LookAtEntry(end.temporary->backupName.c_str(), &entry, &error) &&
          entry.device == end.temporary->device && entry.inode == end.temporary->inode)) {
      end.temporary = nullptr;
    }
  }
  if (const BackupMade* earlier = end.backup) {
    Say("Refusing %s: it leads to %s, the previous version of %s\n", turn.path,
        earlier->backupName.c_str(), earlier->mapPath.c_str());
    return true;
  }
  if (const BackupMade* earlier = end.temporary) {
    Say("Refusing %s: it leads to %s, the temporary file of %s\n", turn.path,
        earlier->backupName.c_str(), earlier->mapPath.c_str());
    return true;
  }
  return false;
}

// Opening, identity and lock: the map is opened and known by that file from here to its
// replacement, locked against other runs, and refused where its names lead to it another way or
// another run writes its temporary name. False when it was refused (and that was said).
bool OpenedAndLocked(Turn& turn) {
  const char* path = turn.path;
  if (turn.dryRun && RefusedAsLinkToFileMade(turn, nullptr)) return false;
  turn.map = OpenInputFile(path);
  int error = 0;
  if (!platform::Describe(turn.map, &turn.mapInfo, &error)) FatalError("File read failure");
  turn.mapEntry = EntryOpened(path, turn.mapInfo);
  if (!turn.dryRun && turn.mapEntry.kind == platform::PathKind::kLink &&
      RefusedAsLinkToFileMade(turn, &turn.mapInfo)) {
    return false;
  }
  if (platform::TryLock(turn.map) == platform::LockResult::kBusy) {
    Say("Refusing %s: another program or run holds it\n", path);
    return false;
  }
  turn.mapLength = FileLength(turn.map);
  // Threads that read ahead and write behind pay for themselves from a few blocks on; on a smaller
  // map starting them and touching their memory costs more than the overlap saves.
  const bool overlap = turn.mapLength >= kOverlapFrom;
  turn.conversion.source.SetOverlap(overlap);
  turn.conversion.outputFile.SetOverlap(overlap);
  for (const char* name : {turn.tempName, turn.backupName}) {
    if (ReachesMapAnotherWay(name, path, turn.mapInfo)) {
      Say("Refusing %s: %s is the map itself under another name\n", path, name);
      return false;
    }
  }
  // The temporary file of another run converting a map of the same stem is not a stale one; one
  // that cannot be looked at is not taken for stale either.
  if (int heldError = 0; platform::HeldByAnotherRun(turn.tempName, &heldError)) {
    if (heldError != 0) {
      FatalError("Couldn't write to %s: %s", turn.tempName, platform::ErrorText(heldError).c_str());
    }
    // Where the backup name is already a second name of this map, the holder is replacing this
    // very map, its converted file standing at the temporary name for an instant.
    if (platform::NameHolds(turn.backupName, turn.mapInfo, false)) {
      Say("Refusing %s: another program or run holds it\n", path);
    } else {
      Say("Refusing %s: another program or run holds %s\n", path, turn.tempName);
    }
    return false;
  }
  // A map replaced between its opening and its lock, by the run that held it, is opened again:
  // the file now at its name is the one to convert, or to find converted.
  if (turn.reopened < 3 && !platform::NameHolds(path, turn.mapInfo, false)) {
    ++turn.reopened;
    return OpenedAndLocked(turn);
  }
  // A conversion made ahead of the turn stands for this one only if the map is untouched since.
  if (turn.prepared != nullptr && !turn.prepared->map.Untouched(turn.mapInfo)) {
    turn.prepared = nullptr;
  }
  return true;
}

// Whether the map is in a new form already, told before any temporary file is made, so that such
// a map needs no right to make one: by the worker's result, or by a look at its first face line
// and then at the whole text. kOldForm when the map is to be converted.
FormCheck FormBeforeConverting(Turn& turn) {
  // In a dry run, a link to a map converted earlier reads, in the real run, that map's conversion:
  // in the new form where it has face lines, and otherwise converted again.
  if (turn.dryRun && turn.mapEntry.kind == platform::PathKind::kLink) {
    if (FollowDryLinks(turn.run, turn.path).convertedMap) {
      const std::string text = StartOf(turn.map, static_cast<std::size_t>(turn.mapLength));
      if (ConversionLeftAsItIs(text, turn.conversion.keepLayout)) return FormCheck::kConverted;
    }
  }
  if (turn.prepared != nullptr) {
    if (turn.prepared->outcome == Prepared::Outcome::kHoldsNul) turn.nulAt = turn.prepared->nulAt;
    if (turn.prepared->outcome != Prepared::Outcome::kAlreadyConverted) return FormCheck::kOldForm;
    return turn.prepared->bracketedAxes ? FormCheck::kBracketedAxes : FormCheck::kConverted;
  }
  if (StartsInOldForm(turn.map, turn.mapLength, &turn.nulAt) || turn.nulAt >= 0) {
    return FormCheck::kOldForm;
  }
  return FormOfOpenMap(turn.conversion, turn.map, turn.mapLength, turn.mapInfo, &turn.nulAt);
}

// The temporary file, deleted if stale and made afresh (or a worker's nameless file given its
// name), with the map's access and locked; in a dry run, what the real run would meet making it,
// and a conversion into nothing.
void OpenTemporaryFile(Turn& turn) {
  const char* tempName = turn.tempName;
  Conversion& conversion = turn.conversion;
  int error = 0;
  if (turn.dryRun) {
    // A directory is never deleted, and a directory korvel may not write in takes no file.
    if (IsDirectory(tempName) || !platform::MayCreateBeside(tempName)) {
      FatalError("Couldn't write to %s", tempName);
    }
    conversion.outputFile.OpenMemory(nullptr);
    return;
  }
  platform::Delete(tempName);
  // A conversion on the disk ahead of its turn only takes its name; where it cannot, the map is
  // converted now.
  if (turn.prepared != nullptr && turn.prepared->file.IsOpen()) {
    if (platform::LinkAnonymous(turn.prepared->file, tempName, &error)) {
      turn.converted = std::move(turn.prepared->file);
      turn.tempInfo = turn.prepared->fileInfo;
      return;
    }
    turn.prepared = nullptr;
  }
  platform::File temp = platform::CreateExclusive(tempName, &error);
  if (!temp.IsOpen()) FatalError("Couldn't write to %s", tempName);
  platform::TryLock(temp);
  if (!platform::Describe(temp, &turn.tempInfo, &error)) {
    temp = platform::File();
    platform::Delete(tempName);
    FatalError("Couldn't write to %s: %s", tempName, platform::ErrorText(error).c_str());
  }
  // The converted map keeps the map's permission bits, or it does not take the map's place.
  if (!platform::CopyAccess(temp, turn.mapInfo, &error)) {
    temp = platform::File();
    platform::DeleteIfHolds(tempName, turn.tempInfo);
    FatalError("Couldn't write to %s: %s", tempName, platform::ErrorText(error).c_str());
  }
  conversion.outputFile.OpenFile(std::move(temp), tempName, turn.tempInfo);
}

// Conversion into the temporary file: the worker's result written out, or the map converted now.
// Fatal errors propagate, the temporary file then holding what converted before them.
MapOutcome ConvertIntoTemporaryFile(Turn& turn) {
  Conversion& conversion = turn.conversion;
  Prepared* prepared = turn.prepared;
  if (prepared == nullptr) {
    // The map is read as it is converted: a read that fails, or a map that turns out shorter,
    // longer or changed, ends the run with the temporary file removed.
    const MapOutcome outcome = ConvertOpenMap(conversion, turn.map, turn.mapLength, turn.mapInfo);
    turn.entityCount = conversion.entityCount;
    turn.bracketedAxes = conversion.bracketedAxes;
    turn.nulAt = conversion.nulAt;
    return outcome;
  }
  turn.entityCount = prepared->entityCount;
  turn.bracketedAxes = prepared->bracketedAxes;
  if (!turn.converted.IsOpen()) conversion.outputFile.Write(prepared->text);
  // The temporary file of a map that did not convert whole holds what converted before.
  if (prepared->outcome != Prepared::Outcome::kConverted) turn.converted = platform::File();
  switch (prepared->outcome) {
    case Prepared::Outcome::kFatal:
      conversion.outputFile.Settle();
      FatalError("%s", prepared->fatalMessage.c_str());
    case Prepared::Outcome::kMalformed:
      return MapOutcome::kMalformed;
    case Prepared::Outcome::kAlreadyConverted:
      return MapOutcome::kAlreadyConverted;
    case Prepared::Outcome::kHoldsNul:
      turn.nulAt = prepared->nulAt;
      return MapOutcome::kHoldsNul;
    default:
      return MapOutcome::kConverted;
  }
}

// The temporary file, whole, on the disk and still open (and locked), with the map's set-id bits
// given again: a write by an unprivileged process clears them.
void FinishTemporaryFile(Turn& turn) {
  if (turn.converted.IsOpen()) return;
  TextWriter& out = turn.conversion.outputFile;
  if ((turn.mapInfo.mode & 06000) != 0) {
    out.Flush();
    int error = 0;
    if (!platform::CopyAccess(out.file(), turn.mapInfo, &error)) {
      out.Discard();
      FatalError("Couldn't write to %s: %s", turn.tempName, platform::ErrorText(error).c_str());
    }
  }
  turn.converted = out.Finish();
}

// Backup and replacement: the old backup goes only while the map is still the one converted and
// is not that backup; then the map's backup is made and the converted file takes its name, or,
// with `pending`, the turn stops at the backup's link for the group's sync. True when the map was
// replaced, or waits.
bool BackedUpAndReplaced(Turn& turn) {
  const char* path = turn.path;
  const char* backupName = turn.backupName;
  const char* tempName = turn.tempName;
  if (!platform::NameHolds(path, turn.mapInfo, true)) return ReportChanged(path, tempName);
  if (ReachesMapAnotherWay(backupName, path, turn.mapInfo)) {
    Say("Couldn't replace %s: %s is now the map itself under another name; the converted map "
        "stays in %s\n",
        path, backupName, tempName);
    return false;
  }
  const platform::ReplaceExpected expected{turn.mapInfo, turn.tempInfo, turn.mapEntry};
  if (PendingReplace* pending = turn.pending) {
    platform::BackupLink link = platform::LinkBackup(path, backupName, tempName, expected);
    if (link.linked) {
      pending->linked = true;
      pending->path = path;
      pending->backupName = backupName;
      pending->tempName = tempName;
      pending->map = std::move(turn.map);
      pending->converted = std::move(turn.converted);
      pending->expected = expected;
      return true;
    }
    if (!link.replaceWhole) {
      return ReportReplace(turn.run, link.result, path, backupName, tempName, turn.mapEntry,
                           turn.batch);
    }
  }
  // In a batch the sync after the last move is left to the next map's cycle (see Batch::Replaced);
  // the backup's name is on the disk before the map's name changes all the same.
  platform::ReplaceResult result = platform::ReplaceKeepingBackup(
      path, backupName, tempName, turn.map, turn.converted, expected, turn.batch == nullptr);
  return ReportReplace(turn.run, result, path, backupName, tempName, turn.mapEntry, turn.batch);
}

// The map's text ends at a NUL byte that more than NUL bytes follow: converting it would lose them.
// A stale temporary file goes, where it may, as beside a map already converted.
bool RefusedForNul(const Turn& turn) {
  if (!turn.dryRun) platform::Delete(turn.tempName);
  Say("Refusing %s: it holds a NUL byte at offset %lld, and the text after it would be lost\n",
      turn.path, static_cast<long long>(turn.nulAt));
  return false;
}

}  // namespace

bool ConvertMapFile(RunState& run, Conversion& conversion, const char* path, bool dryRun,
                    Prepared* prepared, Batch* batch, PendingReplace* pending) {
  Say("--------------\n%s\n", path);
  Turn turn(run, conversion, path, dryRun, prepared, batch, pending);
  if (RefusedByItsNames(turn) || !OpenedAndLocked(turn)) return false;

  // A map in a new form already is left as it is: only a stale temporary file goes, where it may.
  const FormCheck form = FormBeforeConverting(turn);
  if (turn.nulAt >= 0) return RefusedForNul(turn);
  if (form == FormCheck::kConverted || form == FormCheck::kBracketedAxes) {
    if (!dryRun) platform::Delete(turn.tempName);
    SayInNewForm(path, form == FormCheck::kBracketedAxes);
    return true;
  }

  OpenTemporaryFile(turn);
  const MapOutcome outcome = ConvertIntoTemporaryFile(turn);
  if (outcome == MapOutcome::kAlreadyConverted) {
    // The temporary file this run just made goes again: the map stays as it is.
    conversion.outputFile.Discard();
    SayInNewForm(path, turn.bracketedAxes);
    return true;
  }
  if (outcome == MapOutcome::kHoldsNul) {
    conversion.outputFile.Discard();
    return RefusedForNul(turn);
  }
  if (outcome == MapOutcome::kMalformed) {
    // The temporary file stays, holding what converted before the fault.
    conversion.outputFile.Close(false);
    Say("Error parsing %s\n", path);
    run.temporariesLeft.Add({turn.tempInfo.device,
                             turn.tempInfo.inode,
                             path,
                             turn.tempName,
                             dryRun ? PlaceOf(turn.tempName) : std::string(),
                             {}});
    return false;
  }
  if (dryRun) {
    // The report: what the real run would say, and the backup it would make.
    conversion.outputFile.Close(false);
    Say("%5i entities\n", turn.entityCount);
    if (IsDirectory(turn.backupName)) {
      Say("Couldn't replace %s: the converted map stays in %s\n", path, turn.tempName);
      return false;
    }
    run.backupsMade.Add({turn.mapEntry.device, turn.mapEntry.inode, path, turn.backupName,
                         PlaceOf(turn.backupName), PlaceOf(path)});
    return true;
  }
  FinishTemporaryFile(turn);
  Say("%5i entities\n", turn.entityCount);
  return BackedUpAndReplaced(turn);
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
  return ReportReplace(run, result, path, backupName, tempName, pending.expected.mapEntry, batch);
}

void RunState::Know(const std::vector<const char*>& maps) {
  named.clear();
  byBackupPlace.clear();
  folders.clear();
  std::unordered_map<std::string, std::string> folderKeys;  // a folder looked at once
  for (const char* path : maps) {
    char backupName[kNameSize];
    char tempName[kNameSize];
    if (!NamesBeside(path, backupName, tempName) ||
        HasItsOwnBackupOrTemporaryName(path, backupName, tempName)) {
      continue;
    }
    const std::string directory = platform::DirectoryOf(backupName);
    auto folderKey = folderKeys.find(directory);
    if (folderKey == folderKeys.end()) {
      folderKey = folderKeys.emplace(directory, FolderKey(directory)).first;
    }
    byBackupPlace[folderKey->second + "/" + platform::LastPartKey(backupName)].push_back(path);
    platform::PathInfo entry, target, backup;
    int error = 0;
    if (platform::LookAtEntry(path, &entry, &error)) {
      named.push_back({entry.device, entry.inode, path, false});
    }
    if (entry.kind == platform::PathKind::kLink && platform::LookAt(path, &target, &error)) {
      named.push_back({target.device, target.inode, path, false});
    }
    // A map converted through a link kept that link as its backup.
    if (platform::LookAtEntry(backupName, &entry, &error) &&
        entry.kind == platform::PathKind::kLink && platform::LookAt(backupName, &backup, &error) &&
        ConvertedMap(path)) {
      named.push_back({backup.device, backup.inode, path, true});
    }
  }
  std::stable_sort(named.begin(), named.end());
}

void RunState::Made::Add(BackupMade made) {
  const std::size_t index = records_.size();
  byFile_[{made.device, made.inode}] = index;
  if (!made.place.empty()) byPlace_[made.place] = index;
  if (!made.mapPlace.empty()) mapPlaces_.insert(made.mapPlace);
  records_.push_back(std::move(made));
}

const BackupMade* RunState::Made::ByFile(std::uint64_t device, std::uint64_t inode) const {
  auto found = byFile_.find({device, inode});
  return found == byFile_.end() ? nullptr : &records_[found->second];
}

const BackupMade* RunState::Made::ByPlace(const std::string& place) const {
  auto found = byPlace_.find(place);
  return found == byPlace_.end() ? nullptr : &records_[found->second];
}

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
  explicit Run(const Options& options) : options_(options), maps_(options.maps) {
    conversion_.keepLayout = options.keepLayout;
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
    try {
      conversion_.outputFile.HoldBuffer();
      conversion_.source.HoldBuffer();
    } catch (const std::bad_alloc&) {
      // Lean, both give their room to two small buffers.
      NoteResourcesRefused();
      conversion_.outputFile.HoldBuffer();
      conversion_.source.HoldBuffer();
    }
    HoldMemoryReserve(kMemoryReserve);
    unsigned jobs =
        options_.jobs > 0 ? static_cast<unsigned>(options_.jobs) : platform::UsableProcessors();
    // With -r the folders named stand for the maps under them; one that cannot be read is told
    // before any map, and the run goes on without it.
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
    }
    run_.Know(maps_);
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, maps_.size()));
    // The files open at once stay within the process's limit: the run's own few, two for each
    // map waiting in a group, and what is left for the batch, three for each worker at least.
    const std::size_t allowed = platform::OpenFilesAllowed();
    const std::size_t own = kRunFiles + 2 * kGroupMost;
    const std::size_t batchFiles = allowed > own ? allowed - own : 0;
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, batchFiles / 3));
    // With one job, or one map, there is nothing to convert ahead of its turn.
    if (jobs > 1 && !ResourcesRefused()) {
      try {
        batch_.emplace(maps_, jobs, options_.dryRun, batchFiles, options_.keepLayout);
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
    platform::RanShort();
    const std::size_t notReplaced = run_.notReplaced;
    const std::size_t backupsBefore = run_.backupsMade.size();
    bool done = false;
    bool failedShort = false;
    try {
      done = ConvertMapFile(run_, conversion_, path, options_.dryRun, prepared,
                            batch_ ? &*batch_ : nullptr, mayWait ? &pending : nullptr);
      ranShort_ = batch_ && platform::RanShort();
      failedShort = ranShort_ && !done && run_.notReplaced != notReplaced;
      if (batch_ && ResourcesRefused()) ranShort_ = true;
    } catch (const FatalErrorExit&) {
      if (!batch_ || !platform::RanShort()) throw;
      failedShort = true;
    } catch (const std::bad_alloc&) {
      if (!batch_) throw;
      failedShort = true;
    }
    EndCapture();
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
      // A dry run records the backup of each map it would convert, and of no other.
      const bool wouldConvert = options_.dryRun && run_.backupsMade.size() > backupsBefore;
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

int RunConversions(const Options& options) { return Run(options).Go(); }

}  // namespace korvel
