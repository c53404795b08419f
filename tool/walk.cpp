#include "tool/walk.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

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
  // "Z:" is drive Z:'s current folder, in which "Z:a.map" stands.
  if (!folder.empty() && platform::NameSeparators().find(folder.back()) != std::string_view::npos) {
    return folder + name;
  }
  return folder + platform::kSeparator + name;
}

// The folders nearest the top keep their descriptors while the walk is below them; deeper ones
// are reached again from their subfolders, so that the files the walk holds open stay few however
// deep the tree goes.
constexpr std::size_t kFoldersHeld = 32;

// A folder being walked: its maps are found, its subfolders walked in turn.
struct Frame {
  platform::Folder folder;  // closed while the walk is in a subfolder, below kFoldersHeld
  platform::PathInfo identity;
  std::string path;
  std::vector<std::string> subfolders;
  std::size_t next = 0;  // the subfolder to walk next
};

// Reads the open folder of `frame`: its maps go to `found`, its subfolders to the frame.
void ReadFrame(Frame& frame, std::vector<std::string>* found, Walk* walk) {
  std::vector<platform::DirectoryEntry> entries;
  int error = 0;
  // What was read before a failure is kept: the folder counts as far as it could be read.
  const bool whole = platform::DescribeFolder(frame.folder, &frame.identity, &error) &&
                     platform::ReadFolder(frame.folder, &entries, &error);
  if (!whole) walk->unreadable.push_back({frame.path, error});
  // The names of a folder read whole, in ASCII lower case: a backup name not among them need not
  // be looked for. A name with other bytes may match another one in a folder that ignores case,
  // so a folder that holds one gives no map that answer.
  std::unordered_set<std::string> listed;
  const auto lower = [](std::string_view name, std::string* out) {
    out->assign(name);
    for (char& c : *out) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
      c = platform::AsciiLower(c);
    }
    return true;
  };
  bool asciiNames = whole;
  if (whole) {
    std::string name;
    for (const platform::DirectoryEntry& entry : entries) {
      if (lower(entry.name, &name)) {
        listed.insert(name);
      } else {
        asciiNames = false;
      }
    }
  }
  for (platform::DirectoryEntry& entry : entries) {
    if (entry.kind == platform::PathKind::kDirectory) {
      frame.subfolders.push_back(std::move(entry.name));
    } else if (entry.kind == platform::PathKind::kRegular && IsMapName(entry.name)) {
      std::string map = Inside(frame.path, entry.name);
      std::string stem;
      if (asciiNames &&
          lower(std::string_view(entry.name).substr(0, entry.name.size() - 4), &stem)) {
        if (!listed.contains(stem + ".old")) walk->withoutBackup.insert(map);
        if (!listed.contains(stem + ".tmp")) walk->withoutTemporary.insert(map);
      }
      // A name such as CON.map opens a device on Windows, not the file the folder lists.
      (platform::NamesADevice(map.c_str()) ? walk->devices : *found).push_back(std::move(map));
    }
  }
}

// The maps under `top`, each folder opened from the one that holds it, so that no path is too long
// to reach it; the maps are named by their whole paths all the same.
void WalkFolder(const std::string& top, Walk* walk) {
  std::vector<std::string> found;
  std::vector<Frame> frames(1);
  int error = 0;
  frames.back().path = top;
  frames.back().folder = platform::OpenFolder(top.c_str(), &error);
  if (!frames.back().folder.IsOpen()) {
    walk->unreadable.push_back({top, error});
    return;
  }
  ReadFrame(frames.back(), &found, walk);
  platform::Folder left;  // the subfolder just walked, through which its folder is reached again
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (!frame.folder.IsOpen()) {
      // Back from a subfolder, below the folders held.
      error = 0;
      if (left.IsOpen()) frame.folder = platform::OpenParentOf(left, frame.identity, &error);
      if (!frame.folder.IsOpen()) {
        // Moved, or out of reach: what is left below it cannot be told from anything else.
        for (std::size_t i = frame.next; i < frame.subfolders.size(); ++i) {
          walk->unreadable.push_back({Inside(frame.path, frame.subfolders[i]), error});
        }
        frame.next = frame.subfolders.size();
      }
    }
    left = platform::Folder();
    if (frame.next == frame.subfolders.size()) {
      left = std::move(frame.folder);
      frames.pop_back();
      continue;
    }
    const std::string& name = frame.subfolders[frame.next++];
    Frame child;
    child.path = Inside(frame.path, name);
    child.folder = platform::OpenFolderIn(frame.folder, name, &error);
    if (!child.folder.IsOpen()) {
      walk->unreadable.push_back({child.path, error});
      continue;
    }
    if (frames.size() >= kFoldersHeld) frame.folder = platform::Folder();
    ReadFrame(child, &found, walk);
    frames.push_back(std::move(child));  // `frame` is not used past this point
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
      const std::size_t devicesBefore = walk.devices.size();
      WalkFolder(name, &walk);
      std::sort(walk.devices.begin() + static_cast<std::ptrdiff_t>(devicesBefore),
                walk.devices.end(), NameBefore);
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
