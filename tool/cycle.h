// One map's conversion cycle: the map is converted into "<stem>.tmp" beside it and, once the whole
// text converted, put in the map's place with the previous version kept as "<stem>.old". A map
// that cannot be converted is left as it was.
#pragma once

#include <string>

#include "common/common.h"
#include "tool/conversion.h"
#include "tool/replace.h"
#include "tool/run_state.h"

namespace korvel {

struct Prepared;

// A map whose backup is linked, not yet synced, and whose converted file waits to take the map's
// name (see FinishReplace): the maps of a batch in one directory share that sync.
struct PendingReplace {
  bool linked = false;
  std::string path, backupName, tempName;
  platform::File map, converted;  // held open, and so locked, until the rename
  ReplaceExpected expected;
};

// What one map's cycle came to.
struct TurnResult {
  // Converted and put in place (or waiting in *pending), or in a new form already; in a dry run,
  // as the real run would.
  bool done = false;
  // A dry run's: the map would be converted and replaced, its backup made.
  bool wouldConvert = false;
  // In a batch: a call of the cycle met a shortage (descriptors, memory, disk space, quota).
  bool ranShort = false;
  // In a batch: the cycle failed for that shortage, and is to be taken again without the batch,
  // what it printed thrown away; what it did, a run without the batch would have done too.
  bool failedShort = false;
};

// The cycle for one map, converted through `conversion`. A dry run (`run.dryRun`) reads the map
// and converts it in memory only, printing what the real run would. `prepared`, when given, is the
// map converted ahead of its turn, used only if the map is still the file it was made from; with
// `batch`, the directory's last sync is left to it. With `pending`, a cycle that links the backup
// stops there, done, with its state in *pending for FinishReplace. A fatal error propagates, but
// one that a shortage in a batch caused, which comes back as `failedShort`.
TurnResult ConvertMapFile(RunState& run, Conversion& conversion, const char* path,
                          Prepared* prepared = nullptr, class Batch* batch = nullptr,
                          PendingReplace* pending = nullptr);

// The rest of a cycle stopped at its backup's link, once the directory's sync was tried: the
// rename, made only where `linkSynced`, and what it left said; true when the map was replaced.
bool FinishReplace(RunState& run, PendingReplace& pending, class Batch* batch, bool linkSynced);

}  // namespace korvel
