// The files a map's cycle makes beside it: "<stem>.old", its backup, and "<stem>.tmp", the
// temporary file its conversion is written into.
#pragma once

namespace korvel {

inline constexpr int kNameSize = 1024;  // the backup and temporary name buffers, NUL included

// The names of the map's backup and temporary file, "<stem>.old" and "<stem>.tmp", each in a
// buffer of kNameSize; false when either would not fit.
bool NamesBeside(const char* path, char* backupName, char* tempName);

}  // namespace korvel
