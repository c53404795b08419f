// The command line and the conversion cycle: each named map is converted into "<stem>.tmp" beside
// it and, once the whole text converted, put in the map's place with the previous version kept
// as "<stem>.old". A map that cannot be converted is left as it was.
#pragma once

#include <string>

#include "tool/options.h"

namespace korvel {

inline constexpr int kNameSize = 1024;  // the backup and temporary name buffers, NUL included

extern int entityCount;  // the entities converted in the current text

// The whole program: the options, then help, the version, or the banner and every named map in
// order. Returns the exit status: 0 when every map converted or was already converted, 1 when
// one was left unconverted or a fatal error ended the run.
int KorvelMain(int argc, char** argv);

// The banner, then the maps of `options` in order, or the fatal error that no map is named or an
// option is unknown; the exit status as KorvelMain's.
int RunConversions(const Options& options);

// The cycle for one map; true when it was converted and put in place, or is already in the new
// form. A dry run reads the map and converts it in memory only, printing what the real run would.
bool ConvertMapFile(const char* path, bool dryRun = false);

// Converts a whole NUL-terminated text into outputFile, counting entityCount; returns the last
// ParseEntity result: 0 when every entity converted, -1 at a malformed brush.
int ConvertEntities(const char* text);

// ConvertEntities into memory: the converted text is appended to `out`. A fatal error still
// propagates, with what was converted before it in `out`.
int ConvertText(const char* text, std::string* out);

}  // namespace korvel
