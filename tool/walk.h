// -r: the maps under the folders named, those of each folder sorted byte by byte by path.
// Reading folders prints nothing and touches no file.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace korvel {

struct Walk {
  struct Unreadable {
    std::string folder;
    int error;  // for platform::ErrorText
  };
  std::vector<std::string> maps;
  std::vector<Unreadable> unreadable;  // folders that could not be read, by name
  std::vector<std::string> devices;    // maps found whose names name a device, by name
  // Maps whose folder, read whole, listed no name of their backup in any ASCII case.
  std::unordered_set<std::string> withoutBackup;
  // Likewise, maps whose folder listed no name of their temporary file.
  std::unordered_set<std::string> withoutTemporary;
};

// Each of `names` in turn: a directory (a name given that leads to one included) stands for the
// regular files under it and its subfolders whose name ends in ".map" in any case, symbolic links
// met on the way not followed, sorted byte by byte; any other name stands for itself.
Walk WalkNames(const std::vector<const char*>& names);

}  // namespace korvel
