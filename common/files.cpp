#include <cstdlib>
#include <cstring>
#include <limits>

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

std::int64_t ReadOpenFile(platform::File& file, const char* path, TextBuffer& out) {
  int error = 0;
  platform::PathInfo before, after;
  if (!platform::Describe(file, &before, &error)) FatalError("File read failure");
  std::int64_t length = FileLength(file);
  // A length that size_t cannot hold with its NUL would be cut short in the conversion below.
  if (length < 0 || static_cast<std::uint64_t>(length) >= std::numeric_limits<std::size_t>::max()) {
    FatalError("Out of memory loading %s (%lld bytes)", path, static_cast<long long>(length));
  }
  auto size = static_cast<std::size_t>(length);
  char* buffer = platform::AllocateText(size + 1);
  if (buffer == nullptr) {
    FatalError("Out of memory loading %s (%lld bytes)", path, static_cast<long long>(length));
  }
  out = TextBuffer(buffer, TextDeleter{size + 1});
  buffer[size] = 0;
  ReadExact(file, buffer, size);
  // A map written to while it was read is not the text that was read: bytes appended after the
  // length was measured, or any other change, end the load.
  char more = 0;
  if (platform::ReadUpTo(file, &more, 1, &error) != 0) FatalError("File read failure");
  if (!platform::Describe(file, &after, &error) || !after.Unchanged(before)) {
    FatalError("File read failure");
  }
  return length;
}

std::int64_t ReadWholeFile(const char* path, TextBuffer& out) {
  platform::File file = OpenInputFile(path);
  return ReadOpenFile(file, path, out);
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
