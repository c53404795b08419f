// The command line and the conversion cycle: each named map is converted into "<stem>.tmp" beside
// it and, once the whole text converted, put in the map's place with the previous version kept
// as "<stem>.old". A map that cannot be converted is left as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/conversion.h"
#include "tool/options.h"

namespace korvel {

inline constexpr int kNameSize = 1024;  // the backup and temporary name buffers, NUL included

// The whole program: the options, then help, the version, or the banner and every named map in
// order. Returns the exit status: 0 when every map converted or was already converted, 1 when
// one was left unconverted or a fatal error ended the run.
int KorvelMain(int argc, char** argv);

// The banner, then the maps of `options` in order, or the fatal error that no map is named or an
// option is unknown; the exit status as KorvelMain's.
int RunConversions(const Options& options);

// What one run remembers from map to map: the backups it made (or, dry, would have made).
struct RunState {
  struct BackupMade {
    std::uint64_t device;
    std::uint64_t inode;
    std::string mapPath;
    std::string place;  // a dry run's: where the backup would stand (see PlaceOf)
  };
  std::vector<BackupMade> backupsMade;
};

// The cycle for one map, converted through `conversion`; true when it was converted and put in
// place, or is already in the new form. A dry run reads the map and converts it in memory only,
// printing what the real run would.
bool ConvertMapFile(RunState& run, Conversion& conversion, const char* path, bool dryRun = false);

}  // namespace korvel
