// One map's conversion cycle: the map is converted into "<stem>.tmp" beside it and, once the whole
// text converted, put in the map's place with the previous version kept as "<stem>.old". A map
// that cannot be converted is left as it was.
#pragma once

#include <string>

#include "common/common.h"
#include "tool/conversion.h"
#include "tool/refusals.h"

namespace korvel {

struct Prepared;

// A map whose backup is linked, not yet synced, and whose converted file waits to take the map's
// name (see FinishReplace): the maps of a batch in one directory share that sync.
struct PendingReplace {
  bool linked = false;
  std::string path, backupName, tempName;
  platform::File map, converted;  // held open, and so locked, until the rename
  platform::ReplaceExpected expected;
};

// The cycle for one map, converted through `conversion`; true when it was converted and put in
// place, or is already in the new form. A dry run reads the map and converts it in memory only,
// printing what the real run would. `prepared`, when given, is the map converted ahead of its
// turn, used only if the map is still the file it was made from; with `batch`, the directory's
// last sync is left to it. With `pending`, a cycle that links the backup stops there, returning
// true with its state in *pending for FinishReplace.
bool ConvertMapFile(RunState& run, Conversion& conversion, const char* path, bool dryRun = false,
                    Prepared* prepared = nullptr, class Batch* batch = nullptr,
                    PendingReplace* pending = nullptr);

// The rest of a cycle stopped at its backup's link, once the directory's sync was tried: the
// rename, made only where `linkSynced`, and what it left said; true when the map was replaced.
bool FinishReplace(RunState& run, PendingReplace& pending, class Batch* batch, bool linkSynced);

}  // namespace korvel
