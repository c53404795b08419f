#include <cstdlib>
#include <cstring>

#include "common/common.h"

namespace korvel {

namespace {

// Opens `path`, whose look found `looked`: fatal unless that is a regular file that opens.
platform::File OpenLookedAt(const char* path, const platform::PathInfo& looked, bool lookFailed,
                            int error, platform::PathInfo* info) {
  if (lookFailed) FatalError("Error opening %s: %s", path, platform::ErrorText(error).c_str());
  // Opening a device can have effects of its own, and a FIFO would block the run.
  if (looked.kind != platform::PathKind::kRegular) FatalError("%s is not a regular file", path);
  platform::File file = platform::OpenForReading(path, &error, info);
  if (!file.IsOpen()) {
    FatalError("Error opening %s: %s", path, platform::ErrorText(error).c_str());
  }
  return file;
}

}  // namespace

platform::File OpenInputFile(const char* path) {
  int error = 0;
  platform::PathInfo info;
  const bool looked = platform::LookAt(path, &info, &error);
  return OpenLookedAt(path, info, !looked, error, nullptr);
}

platform::File OpenInputFile(const char* path, platform::PathInfo* entry,
                             platform::PathInfo* info) {
  int error = 0;
  const bool looked = platform::LookAtEntry(path, entry, &error);
  // The entry is what a look that follows links would find, unless it is a link: a name that
  // cannot be looked at fails either look alike.
  if (looked && entry->kind == platform::PathKind::kLink) {
    platform::PathInfo target;
    const bool followed = platform::LookAt(path, &target, &error);
    return OpenLookedAt(path, target, !followed, error, info);
  }
  return OpenLookedAt(path, *entry, !looked, error, info);
}

std::int64_t FileLength(platform::File& file) {
  std::int64_t length = 0;
  int error = 0;
  if (!platform::MeasureLength(file, &length, &error)) FatalReadFailure();
  return length;
}

void RemoveExtension(char* name, std::string_view separators) {
  std::size_t length = std::strlen(name);
  // Stops at index 1, so a leading dot stays and an empty name is untouched.
  for (std::size_t i = length; i-- > 1;) {
    if (name[i] == '.') {
      name[i] = 0;
      return;
    }
    // A separator ends the search, so "v1.2/map" keeps its dot; a final one is passed over:
    // "a.map/" becomes "a".
    if (separators.find(name[i]) != std::string_view::npos && i != length - 1) return;
  }
}

void RemoveExtension(char* name) { RemoveExtension(name, platform::NameSeparators()); }

}  // namespace korvel
