// The names beside a map, and the routine that makes and finishes its temporary file.
#include "tool/beside.h"

#include <cstring>
#include <string>
#include <utility>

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

TemporaryMade MakeTemporaryFile(TextWriter& out, const char* name, const char* path,
                                const platform::PathInfo& map, platform::PathInfo* info,
                                int* error) {
  platform::File file = name != nullptr ? platform::CreateExclusive(name, error)
                                        : platform::CreateAnonymousBeside(path, error);
  if (!file.IsOpen()) return TemporaryMade::kNotCreated;
  platform::TryLock(file);
  if (!platform::Describe(file, info, error)) {
    file = platform::File();
    if (name != nullptr) platform::Delete(name);
    return TemporaryMade::kNotReady;
  }
  if (!platform::CopyAccess(file, map, error, info)) {
    file = platform::File();
    if (name != nullptr) platform::DeleteIfHolds(name, *info);
    return TemporaryMade::kNotReady;
  }
  // A nameless file has no name for a failed write to remove.
  out.OpenFile(std::move(file), name != nullptr ? name : "",
               name != nullptr ? *info : platform::PathInfo());
  return TemporaryMade::kMade;
}

platform::File FinishTemporaryFile(TextWriter& out, const platform::PathInfo& map, int* error,
                                   bool sync) {
  if ((map.mode & 06000) != 0) {
    out.Flush();
    if (!platform::CopyAccess(out.file(), map, error)) {
      out.Discard();
      return platform::File();
    }
  }
  return out.Finish(sync);
}

}  // namespace korvel
