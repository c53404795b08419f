// The replacement of a map by its conversion with the backup kept, written once for every system
// over the platform's primitives (links, moves, name swaps, directory syncs, identities).
#include "tool/replace.h"

#include <optional>

namespace korvel {

using platform::EntryHolds;
using platform::NameHolds;
using platform::PathInfo;
using platform::SyncDirectoryOf;

namespace {

// What the checks before the first change of a name found against it, if anything.
std::optional<ReplaceResult> RefusedBeforeChanges(const char* path, const char* replacement,
                                                  const ReplaceExpected& expected) {
  if (!NameHolds(path, expected.map, true)) return ReplaceResult::kMapChanged;
  if (!EntryHolds(replacement, expected.replacement)) return ReplaceResult::kReplacementGone;
  // A program that holds the map against renames keeps every name of it: a backup linked now would
  // stay, a second name of the map.
  if (platform::HeldAgainstRenames(path)) return ReplaceResult::kNotReplaced;
  return std::nullopt;
}

// kNameTaken: a file stands at the backup's name, which a look found free; nothing changed.
enum class Backup { kLinked, kNoLinks, kFailed, kNameTaken };

// What a link that was not made means for the backup.
Backup Unlinked(platform::LinkResult made) {
  return made == platform::LinkResult::kUnsupported ? Backup::kNoLinks : Backup::kFailed;
}

// Step 1: `backup` becomes a second name of the entry at the map's name, the older file there
// going only in the step that puts the new one in its place.
Backup LinkTheBackup(const char* path, const char* backup, const ReplaceExpected& expected) {
  using platform::LinkResult;
  using Seen = ReplaceExpected::Backup;
  // A backup name that is already a second name of the map (as a run cut off after the link
  // leaves it) is the backup. Where the look just made found nothing or another file there, it is
  // no name of the map.
  if (expected.backupSeen == Seen::kUnknown && EntryHolds(backup, expected.mapEntry)) {
    return Backup::kLinked;
  }
  LinkResult made = LinkResult::kNameTaken;
  if (expected.backupSeen != Seen::kAnotherFile || platform::kLinksOverNames) {
    made = platform::MakeSecondName(path, backup, true);
    if (made == LinkResult::kLinked) return Backup::kLinked;
    if (made == LinkResult::kNameTaken && expected.backupSeen == Seen::kNothing) {
      return Backup::kNameTaken;
    }
    if (made != LinkResult::kNameTaken) return Unlinked(made);
  }

  const std::string linkName = BackupLinkName(backup);
  made = platform::MakeSecondName(path, linkName.c_str(), false);
  // A link left by a run cut off before its move is this one.
  if (made == LinkResult::kNameTaken && EntryHolds(linkName.c_str(), expected.mapEntry)) {
    made = LinkResult::kLinked;
  }
  if (made == LinkResult::kLinked) {
    if (platform::MoveReplacing(linkName.c_str(), backup)) return Backup::kLinked;
    platform::DeleteIfHolds(linkName.c_str(), expected.mapEntry);
    return Backup::kFailed;
  }
  if (made != LinkResult::kNameTaken && made != LinkResult::kNameRefused) return Unlinked(made);

  // Another file has the link's name, or it is too long to make: that file stays, and the older
  // backup goes before the link, as the one way left to make the new one.
  platform::Delete(backup);
  made = platform::MakeSecondName(path, backup, false);
  return made == LinkResult::kLinked ? Backup::kLinked : Unlinked(made);
}

// A replacement that did not happen leaves no second name of the map at the backup's.
ReplaceResult WithoutLink(const char* path, const char* backup, const ReplaceExpected& expected,
                          ReplaceResult result) {
  // The backup's link is a second name of the entry at the map's name, a symbolic link included.
  if (EntryHolds(path, expected.mapEntry)) platform::DeleteIfHolds(backup, expected.mapEntry);
  return result;
}

// Whether the entry at `name` is what stood at the map's name when it was opened, leading to the
// map as it was loaded: the map itself, or the same symbolic link to it.
bool TakenOutIsMap(const char* name, const ReplaceExpected& expected) {
  PathInfo out;
  int error = 0;
  if (!platform::LookAtEntry(name, &out, &error)) return false;
  if (expected.mapEntry.kind != platform::PathKind::kLink) return out.Unchanged(expected.map);
  return out.Unchanged(expected.mapEntry) && NameHolds(name, expected.map, true);
}

// Step 3: the converted file takes the map's name. Where the system swaps two names in one step,
// the file that comes out must be the map as it was loaded, or it is swapped back: another
// program's save or write since the last look is never lost to the replacement.
ReplaceResult TakeTheMapsName(const char* path, const char* replacement, platform::File& mapFile,
                              platform::File& replacementFile, const ReplaceExpected& expected) {
  auto failed = [&] {
    return EntryHolds(replacement, expected.replacement) ? ReplaceResult::kNotReplaced
                                                         : ReplaceResult::kReplacementGone;
  };
  switch (platform::ExchangeNames(replacement, path)) {
    case platform::ExchangeResult::kExchanged:
      if (TakenOutIsMap(replacement, expected)) {
        // The map keeps its backup's name; this one is only a second name of it, as the look just
        // made found (a link's is made again, the look at its target having come between).
        if (expected.mapEntry.kind == platform::PathKind::kLink) {
          platform::DeleteIfHolds(replacement, expected.mapEntry);
        } else {
          platform::Delete(replacement);
        }
        return ReplaceResult::kReplaced;
      }
      // The names go back as they were: the other program's file at the map's, the conversion at
      // its own. Should that fail, both files still have a name.
      platform::ExchangeNames(replacement, path);
      return ReplaceResult::kMapChanged;
    case platform::ExchangeResult::kFailed:
      return failed();
    case platform::ExchangeResult::kUnsupported:
      break;
  }
  // No swap here: the move over the map's name, which the checks just made precede.
  if (!platform::kReplacesNamesOfOpenFiles) mapFile = platform::File();
  return platform::MoveOpenFile(replacementFile, replacement, path, true) ? ReplaceResult::kReplaced
                                                                          : failed();
}

// A move back of the previous map to its own name, after the converted file could not take it.
ReplaceResult MoveBack(const char* path, const char* backup, ReplaceResult done) {
  if (!platform::MoveNoReplace(backup, path)) return ReplaceResult::kOriginalAtBackup;
  SyncDirectoryOf(path);
  return done;
}

// Without second names the map moves to its backup name first; each move reaches the disk before
// the next, and a move that cannot follow is undone. The converted file's own name is on the disk
// first, so that a power cut between the moves leaves it complete under that name.
ReplaceResult MoveIntoPlace(const char* path, const char* backup, const char* replacement,
                            platform::File& replacementFile, const ReplaceExpected& expected,
                            bool syncLast) {
  if (!SyncDirectoryOf(path) || !platform::MoveReplacing(path, backup)) {
    return ReplaceResult::kNotReplaced;
  }
  if (!SyncDirectoryOf(path)) return MoveBack(path, backup, ReplaceResult::kNotReplaced);
  if (!NameHolds(backup, expected.map, true)) {
    return MoveBack(path, backup, ReplaceResult::kMapChanged);
  }
  if (!EntryHolds(replacement, expected.replacement)) {
    return MoveBack(path, backup, ReplaceResult::kReplacementGone);
  }
  if (!platform::MoveOpenFile(replacementFile, replacement, path, false)) {
    return MoveBack(path, backup,
                    EntryHolds(replacement, expected.replacement)
                        ? ReplaceResult::kNotReplaced
                        : ReplaceResult::kReplacementGone);
  }
  if (syncLast) SyncDirectoryOf(path);
  return ReplaceResult::kReplaced;
}

}  // namespace

std::string BackupLinkName(const char* backup) { return std::string(backup) + ".new"; }

BackupLink LinkBackup(const char* path, const char* backup, const char* replacement,
                      const ReplaceExpected& expected) {
  // Each name on the disk as it changes: no sync to share.
  if (!platform::kNamesWaitForDirectorySync) return {false, true, ReplaceResult::kNotReplaced};
  if (std::optional<ReplaceResult> refused = RefusedBeforeChanges(path, replacement, expected)) {
    return {false, false, *refused};
  }
  switch (LinkTheBackup(path, backup, expected)) {
    case Backup::kLinked:
      return {true, false, ReplaceResult::kReplaced};
    case Backup::kNoLinks:
      return {false, true, ReplaceResult::kNotReplaced, true};
    case Backup::kNameTaken:
      return {false, false, ReplaceResult::kBackupNameTaken};
    case Backup::kFailed:
      break;
  }
  return {false, false, ReplaceResult::kNotReplaced};
}

namespace {

// ReplaceAfterLink once the backup's link is on the disk, `backupHolds` telling whether the look
// after that sync found the backup's name holding the map.
ReplaceResult AfterLinkOnDisk(const char* path, const char* backup, const char* replacement,
                              platform::File& mapFile, platform::File& replacementFile,
                              const ReplaceExpected& expected, bool backupHolds, bool syncLast) {
  if (!backupHolds) {
    // Another program removed or replaced the backup just made: the map stays as it is.
    if (NameHolds(path, expected.map, true)) return ReplaceResult::kNotReplaced;
    // Another file took the map's name just before the link: the new name is only a second
    // name of that file, and goes while it is that.
    PathInfo linked;
    int error = 0;
    if (platform::LookAtEntry(path, &linked, &error) && platform::DeleteIfHolds(backup, linked)) {
      SyncDirectoryOf(path);
    }
    return ReplaceResult::kMapChanged;
  }
  if (!NameHolds(path, expected.map, true)) return ReplaceResult::kMapChanged;
  if (!EntryHolds(replacement, expected.replacement)) {
    return WithoutLink(path, backup, expected, ReplaceResult::kReplacementGone);
  }
  ReplaceResult result = TakeTheMapsName(path, replacement, mapFile, replacementFile, expected);
  if (result == ReplaceResult::kReplaced) {
    if (syncLast) SyncDirectoryOf(path);
  } else if (result != ReplaceResult::kMapChanged) {
    result = WithoutLink(path, backup, expected, result);
  }
  return result;
}

}  // namespace

ReplaceResult ReplaceAfterLink(const char* path, const char* backup, const char* replacement,
                               platform::File& mapFile, platform::File& replacementFile,
                               const ReplaceExpected& expected, bool linkOnDisk, bool syncLast) {
  // Unless the backup's name is on the disk, a power cut after the rename could lose the map.
  if (!linkOnDisk) return WithoutLink(path, backup, expected, ReplaceResult::kNotReplaced);
  return AfterLinkOnDisk(path, backup, replacement, mapFile, replacementFile, expected,
                         NameHolds(backup, expected.map, true), syncLast);
}

ReplaceResult ReplaceKeepingBackup(const char* path, const char* backup, const char* replacement,
                                   platform::File& mapFile, platform::File& replacementFile,
                                   const ReplaceExpected& expected, bool syncLast) {
  // Held open, and so locked, until the end: no other run takes the converted file for a stale
  // one, or converts the map again meanwhile.
  platform::File heldMap = std::move(mapFile);
  platform::File held = std::move(replacementFile);
  // Where nothing stood at the backup's name, its link is made first: the checks after the link's
  // sync find what these would, and a link of a map changed since, or beside a converted file
  // gone, replaces nothing and goes again. Where the link is not made, they come first after all.
  const bool checkedAfterLink = expected.backupSeen == ReplaceExpected::Backup::kNothing &&
                                platform::kNamesWaitForDirectorySync && !expected.noSecondNames;
  if (!checkedAfterLink && !expected.noSecondNames) {
    if (std::optional<ReplaceResult> refused = RefusedBeforeChanges(path, replacement, expected)) {
      return *refused;
    }
  }
  // The mark goes back on the previous map, under whichever name it then has. (The converted map
  // has its own from the access rights it was given.)
  const unsigned readOnly = platform::TakeOffReadOnly(path);
  ReplaceResult result = ReplaceResult::kNotReplaced;
  Backup backupMade =
      expected.noSecondNames ? Backup::kNoLinks : LinkTheBackup(path, backup, expected);
  if (checkedAfterLink && backupMade != Backup::kLinked) {
    if (std::optional<ReplaceResult> refused = RefusedBeforeChanges(path, replacement, expected)) {
      backupMade = Backup::kFailed;
      result = *refused;
    }
  }
  switch (backupMade) {
    case Backup::kLinked:
      switch (platform::SyncDirectoryHolding(backup, expected.map)) {
        case platform::SyncedHolds::kSyncFailed:
          // Unless the backup's name is on the disk, a power cut after the rename could lose the
          // map.
          result = WithoutLink(path, backup, expected, ReplaceResult::kNotReplaced);
          break;
        case platform::SyncedHolds::kHolds:
          result =
              AfterLinkOnDisk(path, backup, replacement, heldMap, held, expected, true, syncLast);
          break;
        case platform::SyncedHolds::kNotHeld:
          result =
              AfterLinkOnDisk(path, backup, replacement, heldMap, held, expected, false, syncLast);
          break;
      }
      break;
    case Backup::kNoLinks:
      result = MoveIntoPlace(path, backup, replacement, held, expected, syncLast);
      break;
    case Backup::kNameTaken:
      result = ReplaceResult::kBackupNameTaken;
      break;
    case Backup::kFailed:
      break;
  }
  const bool previousAtBackup =
      result == ReplaceResult::kReplaced || result == ReplaceResult::kOriginalAtBackup;
  platform::PutBackReadOnly(previousAtBackup ? backup : path, readOnly);
  // Nothing changed, and the replacement is made again: the files stay open, and locked.
  if (result == ReplaceResult::kBackupNameTaken) {
    mapFile = std::move(heldMap);
    replacementFile = std::move(held);
  }
  return result;
}

}  // namespace korvel
