#include <cstdlib>
#include <cstring>

#include "common/common.h"

namespace korvel {

platform::File OpenInputFile(const char* path) {
  int error = 0;
  platform::PathInfo info;
  if (!platform::LookAt(path, &info, &error)) {
    FatalError("Error opening %s: %s", path, platform::ErrorText(error).c_str());
  }
  // Opening a device can have effects of its own, and a FIFO would block the run.
  if (info.kind != platform::PathKind::kRegular) FatalError("%s is not a regular file", path);
  platform::File file = platform::OpenForReading(path, &error);
  if (!file.IsOpen()) {
    FatalError("Error opening %s: %s", path, platform::ErrorText(error).c_str());
  }
  return file;
}

std::int64_t FileLength(platform::File& file) {
  std::int64_t length = 0;
  int error = 0;
  if (!platform::MeasureLength(file, &length, &error)) FatalReadFailure();
  return length;
}

void RemoveExtension(char* name, std::string_view separators) {
  std::size_t length = std::strlen(name);
  for (std::size_t i = length; i-- > 1;) {
    if (name[i] == '.') {
      name[i] = 0;
      return;
    }
    if (separators.find(name[i]) != std::string_view::npos && i != length - 1) return;
  }
}

void RemoveExtension(char* name) { RemoveExtension(name, platform::NameSeparators()); }

}  // namespace korvel
