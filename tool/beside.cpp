#include "tool/beside.h"

#include <cstring>
#include <string>

#include "common/common.h"

namespace korvel {

bool NamesBeside(const char* path, char* backupName, char* tempName) {
  // A name too long is told as such before the system is asked for the file's own name.
  if (std::strlen(path) >= kNameSize) return false;
  // A map named by another name of its file has its backup and temporary file beside its own.
  const std::string name = platform::LongNameOf(path);
  std::size_t length = name.size();
  if (length >= kNameSize) return false;
  std::memcpy(backupName, name.c_str(), length + 1);
  RemoveExtension(backupName);
  std::size_t stem = std::strlen(backupName);
  if (stem + 4 >= kNameSize) return false;
  std::memcpy(tempName, backupName, stem);
  std::memcpy(backupName + stem, ".old", 5);
  std::memcpy(tempName + stem, ".tmp", 5);
  return true;
}

}  // namespace korvel
