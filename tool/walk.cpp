#include "tool/walk.h"

#include <algorithm>
#include <string_view>

#include "common/platform.h"

namespace korvel {

namespace {

bool IsMapName(std::string_view name) {
  constexpr std::string_view kExtension = ".map";
  if (name.size() < kExtension.size()) return false;
  std::string_view end = name.substr(name.size() - kExtension.size());
  for (std::size_t i = 0; i < kExtension.size(); ++i) {
    if (platform::AsciiLower(end[i]) != kExtension[i]) return false;
  }
  return true;
}

// Byte order, with the separator ranked as "/" so that every system lists a tree alike.
bool NameBefore(const std::string& a, const std::string& b) {
  const auto key = [](char c) {
    return static_cast<unsigned char>(platform::IsSeparator(c) ? '/' : c);
  };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return key(x) < key(y); });
}

// A name inside `folder`, with no second separator after one given, so that "maps/" and "maps"
// list the same names.
std::string Inside(const std::string& folder, const std::string& name) {
  if (!folder.empty() && platform::IsSeparator(folder.back())) return folder + name;
  return folder + platform::kSeparator + name;
}

void WalkFolder(const std::string& top, Walk* walk) {
  std::vector<std::string> found;
  std::vector<std::string> folders = {top};
  std::vector<platform::DirectoryEntry> entries;
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    entries.clear();
    int error = 0;
    // What was read before a failure is kept: the folder counts as far as it could be read.
    if (!platform::ReadDirectory(folder.c_str(), &entries, &error)) {
      walk->unreadable.push_back({folder, error});
    }
    for (platform::DirectoryEntry& entry : entries) {
      if (entry.kind == platform::PathKind::kDirectory) {
        folders.push_back(Inside(folder, entry.name));
      } else if (entry.kind == platform::PathKind::kRegular && IsMapName(entry.name)) {
        found.push_back(Inside(folder, entry.name));
      }
    }
  }
  std::sort(found.begin(), found.end(), NameBefore);
  walk->maps.insert(walk->maps.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
}

}  // namespace

Walk WalkNames(const std::vector<const char*>& names) {
  Walk walk;
  for (const char* name : names) {
    platform::PathInfo info;
    int error = 0;
    if (platform::LookAt(name, &info, &error) && info.kind == platform::PathKind::kDirectory) {
      const std::size_t before = walk.unreadable.size();
      WalkFolder(name, &walk);
      std::sort(walk.unreadable.begin() + static_cast<std::ptrdiff_t>(before),
                walk.unreadable.end(), [](const Walk::Unreadable& a, const Walk::Unreadable& b) {
                  return NameBefore(a.folder, b.folder);
                });
    } else {
      walk.maps.push_back(name);
    }
  }
  return walk;
}

}  // namespace korvel
