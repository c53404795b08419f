// The refusals: every reason to leave a map alone that its names, its links and what this run
// made before tell, with what the run remembers from map to map to tell them (RunState). A dry
// run, which makes nothing, foresees here the places the real run's files would stand at.
#pragma once

#include <string>

#include "common/common.h"
#include "tool/run_state.h"

namespace korvel {

struct Turn;

// Where a name stands, so that a dry run can tell two names of one file apart from two files
// before either exists: its directory, by identity where the system gives one, and its last part.
std::string PlaceOf(const char* name);

// Whether `name` itself is a directory, which no deletion removes; a symbolic link is deleted as
// a link, wherever it leads.
bool IsDirectory(const char* name);

// True when `name` leads to the loaded map other than as a second hard link of the map's own
// entry: deleting or replacing it would then delete the map (a link "e1.map" to "e1.tmp", or a
// name the system takes for the map's own, as Windows does "x.tmp " for "x.tmp"). A second hard
// link, as a run killed after making the backup leaves, only loses a name. With `found`, what the
// look at `name`, followed, found there (kMissing where it found nothing it could look at).
bool ReachesMapAnotherWay(const char* name, const char* path, const platform::PathInfo& map,
                          platform::PathInfo* found = nullptr);

// Where the chain of symbolic links at `path` leads in the real run, as a dry run foresees it:
// each link followed in turn, to the end of the chain or to the first name this run has made or
// converted, which by then holds what the run put there.
struct DryLinkEnd {
  const RunState::BackupMade* backup = nullptr;     // a backup this run makes
  const RunState::BackupMade* temporary = nullptr;  // a temporary file an earlier map left
  bool convertedMap = false;                        // a map converted earlier in the run
};
DryLinkEnd FollowDryLinks(const RunState& run, const char* path);

// Whether the map `text`, once converted (with `keepLayout` and `bracketed` as the run's), is left
// as it is: in the new form with face lines, or a map whose conversion gives it back as it is (see
// ConvertsToItself). That is what the real run finds through a link to a map it converted
// earlier, which a dry run leaves as it was.
bool ConversionLeftAsItIs(const std::string& text, bool keepLayout, bool bracketed);

// Names and refusals: the backup and temporary names, and every reason to leave the map alone that
// the names tell before it is opened. True when the map was refused (and that was said).
bool RefusedByItsNames(Turn& turn);

// A link to a backup this run made would convert that backup, and keep a link to it as this map's
// backup: the earlier map's previous version would then be in the hands of two maps. So would a
// link to the temporary file an earlier map left. True when the map is such a link (and was
// refused); `map` is the file opened, which a dry run does not need.
bool RefusedAsLinkToFileMade(const Turn& turn, const platform::PathInfo* map);

}  // namespace korvel
