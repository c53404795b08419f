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
  if (!platform::MeasureLength(file, &length, &error)) FatalError("File read failure");
  return length;
}

void ReadExact(platform::File& file, char* buffer, std::size_t count) {
  int error = 0;
  if (platform::ReadUpTo(file, buffer, count, &error) != count) FatalError("File read failure");
}

std::int64_t ReadWholeFile(const char* path, TextBuffer& out) {
  platform::File file = OpenInputFile(path);
  std::int64_t length = FileLength(file);
  auto size = static_cast<std::size_t>(length);
  char* buffer = platform::AllocateText(size + 1);
  if (buffer == nullptr) {
    FatalError("Out of memory loading %s (%lld bytes)", path, static_cast<long long>(length));
  }
  out = TextBuffer(buffer, TextDeleter{size + 1});
  buffer[size] = 0;
  ReadExact(file, buffer, size);
  return length;
}

void RemoveExtension(char* name) {
  std::size_t length = std::strlen(name);
  for (std::size_t i = length; i-- > 1;) {
    if (name[i] == '.') {
      name[i] = 0;
      return;
    }
    if (name[i] == '/' && i != length - 1) return;
  }
}

}  // namespace korvel
