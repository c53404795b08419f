#include <string>
#include <string_view>

#include "common/platform.h"

namespace korvel::platform {

std::string_view LastPartOf(std::string_view path) {
  const std::size_t cut = path.find_last_of(NameSeparators());
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string LongNameOf(const char* path) {
  const std::string_view given = LastPartOf(path);
  // A folder's own name is not that of "." or "..", nor of a drive's current folder ("Z:").
  if (given.empty() || given == "." || given == "..") return path;
  PathInfo entry;
  std::string own;
  int error = 0;
  if (!OwnNameOf(path, &entry, &own, &error) || own.empty()) return NameAsRead(path);
  if (SameLastPart(own, given)) return path;
  // Only the last part is taken, so that the folders stay as they were written.
  const std::string_view whole = path;
  return std::string(whole.substr(0, whole.size() - given.size())) + own;
}

}  // namespace korvel::platform
