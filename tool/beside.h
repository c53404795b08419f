// The files a map's cycle makes beside it: "<stem>.old", its backup, and "<stem>.tmp", the
// temporary file its conversion is written into.
#pragma once

#include "common/common.h"

namespace korvel {

inline constexpr int kNameSize = 1024;  // the backup and temporary name buffers, NUL included

// The names of the map's backup and temporary file, "<stem>.old" and "<stem>.tmp", each in a
// buffer of kNameSize; false when either would not fit.
bool NamesBeside(const char* path, char* backupName, char* tempName);

enum class TemporaryMade { kMade, kNotCreated, kNotReady };

// Makes the file a map's conversion is written into and opens it as `out`'s output: at `name`,
// created only where nothing stands, or with `name` nullptr a nameless file beside the map at
// `path`. It is locked against other runs and has the access of the map `map` describes, or it
// could not take the map's place; *info describes it. kNotCreated when it could not be made,
// kNotReady when it could not be looked at or given that access (*error says why), nothing it
// made being left then.
TemporaryMade MakeTemporaryFile(TextWriter& out, const char* name, const char* path,
                                const platform::PathInfo& map, platform::PathInfo* info,
                                int* error);

// The temporary file `out` writes, holding the whole conversion: given the map's set-id bits
// again (a write by an unprivileged process clears them), then put on the disk (unless `sync` is
// false: the caller then does), and returned still open and locked. A closed file, with *error set
// and the file discarded, when the bits could not be given again.
platform::File FinishTemporaryFile(TextWriter& out, const platform::PathInfo& map, int* error,
                                   bool sync = true);

}  // namespace korvel
