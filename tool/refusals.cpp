// The refusals, what the run remembers to tell them, and the dry run's prediction of places.
// It looks at names and files and changes none.
#include "tool/refusals.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tool/beside.h"
#include "tool/conversion.h"
#include "tool/convert_map.h"
#include "tool/forms.h"
#include "tool/turn.h"

namespace korvel {

namespace {

using BackupMade = RunState::BackupMade;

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

}  // namespace

std::string PlaceOf(const char* name) {
  return FolderKey(platform::DirectoryOf(name)) + "/" + platform::LastPartKey(name);
}

namespace {

// A look at `name` that failed for want of a resource (memory, say) tells nothing of what stands
// there: the run stops rather than take the name for empty.
void StopIfShort(const char* name, int error) {
  if (platform::IsShortage(error)) {
    FatalError("Error opening %s: %s", name, platform::ErrorText(error).c_str());
  }
}

}  // namespace

bool IsDirectory(const char* name) {
  platform::PathInfo info;
  int error = 0;
  return platform::LookAtEntry(name, &info, &error) && info.kind == platform::PathKind::kDirectory;
}

namespace {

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

}  // namespace

bool ReachesMapAnotherWay(const char* name, const char* path, const platform::PathInfo& map,
                          platform::PathInfo* found) {
  int error = 0;
  platform::PathInfo target, entry, mapEntry;
  const bool looked = platform::LookAt(name, &target, &error);
  if (found != nullptr) *found = target;
  if (!looked) {
    StopIfShort(name, error);
    return false;
  }
  if (!target.SameFile(map)) return false;
  return !(platform::LookAtEntry(name, &entry, &error) &&
           platform::LookAtEntry(path, &mapEntry, &error) && entry.SameFile(mapEntry) &&
           mapEntry.links >= 2);
}

namespace {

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

}  // namespace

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

bool ConversionLeftAsItIs(const std::string& text, bool keepLayout, bool bracketed) {
  const QuietFatalErrors quiet;
  std::string converted, again;
  try {
    Conversion first;
    first.keepLayout = keepLayout;
    first.bracketed = bracketed;
    if (first.ConvertText(text.c_str(), &converted) != 0) return false;
    const FormCheck form = NewFormOf(converted.c_str());
    if (form == FormCheck::kConverted || form == FormCheck::kBracketedAxes) return true;
    if (form != FormCheck::kNoFaceLines) return false;
    Conversion second;
    second.reader.tokenLimitDeferred = true;
    if (second.ConvertText(converted.c_str(), &again) != 0) return false;
  } catch (const FatalErrorExit&) {
    return false;
  } catch (const TokenTooLargeExit&) {
    return true;
  }
  return again == converted;
}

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
  // A temporary name the folder's listing showed free stands for the look at the turn's first
  // start; a turn taken again looks.
  const bool temporaryListedFree = turn.run.temporaryListedFree.erase(path) != 0;
  int lookError = 0;
  for (const auto& [name, entry] :
       {std::pair<const char*, platform::PathInfo*>{backupName, &turn.backupEntry},
        {tempName, &turn.tempEntry}}) {
    if (name == tempName && temporaryListedFree) {
      *entry = platform::PathInfo();
      continue;
    }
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

void RunState::Know(const std::vector<const char*>& maps,
                    const std::unordered_set<std::string>& withoutBackup,
                    const std::unordered_set<std::string>& withoutTemporary) {
  named.clear();
  byBackupPlace.clear();
  folders.clear();
  temporaryListedFree.clear();
  regularWhenKnown.clear();
  std::vector<std::pair<const char*, const std::vector<const char*>*>> listed;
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
    std::vector<const char*>& sharing =
        byBackupPlace[folderKey->second + "/" + platform::LastPartKey(backupName)];
    sharing.push_back(path);
    if (platform::kNamesOpenOnlyAsListed && withoutTemporary.contains(path)) {
      listed.emplace_back(path, &sharing);
    }
    platform::PathInfo entry, target, backup;
    int error = 0;
    if (platform::LookAtEntry(path, &entry, &error)) {
      named.push_back({entry.device, entry.inode, path, false});
      if (entry.kind == platform::PathKind::kRegular) regularWhenKnown.insert(path);
    }
    if (entry.kind == platform::PathKind::kLink && platform::LookAt(path, &target, &error)) {
      named.push_back({target.device, target.inode, path, false});
    }
    // A map converted through a link kept that link as its backup.
    if (!withoutBackup.contains(path) && platform::LookAtEntry(backupName, &entry, &error) &&
        entry.kind == platform::PathKind::kLink && platform::LookAt(backupName, &backup, &error) &&
        ConvertedMap(path)) {
      named.push_back({backup.device, backup.inode, path, true});
    }
  }
  std::stable_sort(named.begin(), named.end());
  for (const auto& [path, sharing] : listed) {
    if (sharing->size() == 1) temporaryListedFree.insert(path);
  }
}

void RunState::Replaced(const std::string& path) {
  if (!unsynced_.empty() &&
      platform::DirectoryOf(unsynced_.c_str()) != platform::DirectoryOf(path.c_str())) {
    platform::SyncDirectoryOf(unsynced_.c_str());
  }
  unsynced_ = path;
}

RunState::~RunState() {
  if (!unsynced_.empty()) platform::SyncDirectoryOf(unsynced_.c_str());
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

}  // namespace korvel
