// The crash-safe replacement of a map by its conversion, keeping the previous map as its backup:
// the order of link, sync, check and move, and what each failure leaves. It calls the platform's
// primitives only, and prints nothing.
#pragma once

#include <string>

#include "common/platform.h"

namespace korvel {

// What the replacement expects to find: the map as it was loaded, and the converted file as it
// was created and is still held open; `mapEntry` is what stood at the map's name when it was
// opened: the map itself, or a symbolic link that led to it.
struct ReplaceExpected {
  platform::PathInfo map;
  platform::PathInfo replacement;
  platform::PathInfo mapEntry;
  // What a look at `backup`, followed, found before: nothing there (a link is then tried at once,
  // and the checks of the names wait until it is made, where a sync comes between it and the
  // rename that those checks precede), another file than the map (a link over it would fail: the
  // backup goes by its second name at once), or kUnknown when not asked, or the map.
  enum class Backup { kUnknown, kNothing, kAnotherFile } backupSeen = Backup::kUnknown;
  // Whether the names were just checked and the file system found to give the map no second name
  // (LinkBackup's noSecondNames): the backup is then made by a move at once.
  bool noSecondNames = false;
};

enum class ReplaceResult {
  kReplaced,          // the converted file is at `path`, the previous map at `backup`
  kMapChanged,        // `path` no longer holds the loaded map unchanged: nothing was moved
  kReplacementGone,   // the converted file is no longer at its name: nothing was moved
  kNotReplaced,       // the map stays at `path` (its backup made or not), the conversion too
  kOriginalAtBackup,  // the previous map is at `backup` alone, the conversion at `replacement`
  // Only where `expected` says nothing stood at `backup`: a file stands there now, and nothing
  // was changed. The caller looks at it and replaces again with what it found.
  kBackupNameTaken,
};

// The name a new backup is linked at when an older file holds the backup's name on a system that
// links over no name: moved over the older one once it is there. A run cut off between leaves it,
// a second name of the map, which the next run's replacement takes again. Where another file has
// that name, or it is too long to make, the older backup is deleted just before the link instead,
// and is lost should that link fail.
std::string BackupLinkName(const char* backup);

// Puts the converted file `replacement` at `path`, keeping the previous file at `backup`, and
// reports where each now is. Before each change of a name the names are checked to hold what
// `expected` says. The order:
// 1. the backup: a second name of the map, made without replacing anything and then moved over
//    an older file at `backup` in one step (or linked over it, where the system can), so that the
//    older backup goes only once the new one is in its place; a link that fails leaves it;
// 2. the directory synced: unless the backup's name is on the disk, that name goes again and
//    nothing else changes (kNotReplaced);
// 3. the converted file takes the map's name: the two names swapped in one step and the file that
//    came out checked to be the loaded map (swapped back if not: kMapChanged), or, where the
//    system swaps no names, moved over the map's name right after the checks;
// 4. that change synced, unless `syncLast` is false: the caller then syncs the directory
//    (SyncDirectoryOf), and until then a power cut may leave the previous file at `path`.
// So after a power cut at any instant `path` holds the previous or the converted file, and the
// previous one is at `path` or `backup`. A replacement that does not happen after step 1 leaves
// no second name of the map at `backup` (the older backup, which it replaced, is then gone).
// Where the file system has no second names, the map moves to `backup` instead (replacing the
// older one in that step), the converted file to `path`, each move synced before the next, and the
// map moves back when the converted file cannot follow. `mapFile` and `replacementFile` are the
// map's and the converted file's open handles, whose locks hold until the names are settled: they
// are closed here, as late as the system allows.
ReplaceResult ReplaceKeepingBackup(const char* path, const char* backup, const char* replacement,
                                   platform::File& mapFile, platform::File& replacementFile,
                                   const ReplaceExpected& expected, bool syncLast = true);

// ReplaceKeepingBackup in two steps, so that the backups of several maps in one directory reach
// the disk in one sync. LinkBackup checks both files and makes the backup (step 1), unsynced:
// `linked` then, and the caller syncs the directory and calls ReplaceAfterLink, holding both files
// open until it returns. Otherwise `result` says what happened; with `replaceWhole`, nothing was
// changed and only ReplaceKeepingBackup can replace the map here: on a file system without
// second names, or where each name is on the disk as it changes and there is no sync to share.
struct BackupLink {
  bool linked;
  bool replaceWhole;
  ReplaceResult result;
  bool noSecondNames = false;  // with replaceWhole: the names checked, and no second name made
};
BackupLink LinkBackup(const char* path, const char* backup, const char* replacement,
                      const ReplaceExpected& expected);
// Steps 2 to 4 after LinkBackup, `linkOnDisk` saying whether the caller's sync succeeded. It
// makes no change but removing the backup's name again where it did not.
ReplaceResult ReplaceAfterLink(const char* path, const char* backup, const char* replacement,
                               platform::File& mapFile, platform::File& replacementFile,
                               const ReplaceExpected& expected, bool linkOnDisk, bool syncLast);

}  // namespace korvel
