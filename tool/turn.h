// What one map's turn knows, stage by stage: shared by the cycle's stages and the refusals.
#pragma once

#include <cstdint>
#include <string>

#include "common/common.h"
#include "tool/beside.h"
#include "tool/conversion.h"
#include "tool/run_state.h"

namespace korvel {

struct Prepared;
class Batch;
struct PendingReplace;

// One map's turn: what its cycle knows, stage by stage.
struct Turn {
  Turn(RunState& run, Conversion& conversion, const char* path, Prepared* prepared, Batch* batch,
       PendingReplace* pending)
      : run(run),
        conversion(conversion),
        path(path),
        dryRun(run.dryRun),
        prepared(prepared),
        batch(batch),
        pending(pending) {}

  RunState& run;
  Conversion& conversion;
  const char* path;
  const bool dryRun;   // the run's, for what its stages foresee of the real run
  Prepared* prepared;  // the worker's result, while it stands for this turn
  Batch* batch;
  PendingReplace* pending;
  char backupName[kNameSize] = {};
  char tempName[kNameSize] = {};
  platform::PathInfo backupEntry, tempEntry;  // what stood at those names before the turn
  platform::File map;                         // the map as opened: known by it from here on
  platform::PathInfo mapInfo, mapEntry;       // the file opened, and what stood at its name
  std::int64_t mapLength = 0;
  std::string whole;         // the map's bytes, where the look at its form read all of them
  platform::File converted;  // the temporary file, once it holds the whole conversion
  platform::PathInfo tempInfo;
  int entityCount = 0;
  bool bracketedAxes = false;
  std::int64_t nulAt = -1;  // a NUL byte that ends the text early, with more after it
  bool converting = false;  // the conversion's output is open: the temporary file, in a real run
  int reopened = 0;         // the times the map was opened again, replaced before its lock

  // Whether a file stood at the temporary name as the turn began (or the map was opened again
  // since): only then is a stale one deleted before it is made, or beside a map left as it is.
  bool StaleTemporaryFound() const {
    return reopened > 0 || tempEntry.kind != platform::PathKind::kMissing;
  }
};

}  // namespace korvel
