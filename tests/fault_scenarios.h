// The fault scenarios: a run of korvel in a directory laid out beforehand, with a fault caused
// for real (a call made to fail, a limit, a permission), and every file compared afterwards.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace korvel::test {

// What a scenario needs beyond an ordinary run.
enum Need : unsigned {
  kNothing = 0,
  kRoot = 1,          // files laid as a user other than the run's
  kStrace = 2,        // system calls made to fail
  kUnprivileged = 4,  // permissions must bind: as root, the run drops to an unprivileged user
  kDeviceNode = 8     // a device laid with mknod
};

struct Scenario {
  const char* name;
  Files before;
  std::vector<std::string> args;
  std::string out;  // after the banner
  int status;
  Files after;
  unsigned needs = kNothing;
  std::vector<std::string> strace = {};  // the tracer's options that make calls fail
  long long fileSizeLimit = -1;
  std::string lockedDirectory = {};  // given `lockedMode` for the run
  unsigned lockedMode = 0;
};

inline void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// The table, in two parts: the system failing korvel (full disks, refused permissions, file
// systems without links or swaps, failed reads, syncs and renames, odd files at its names), and
// the names it meets (maps named through links, maps of one stem, second names of a map, backups
// of earlier runs, and the dry run's account of each).
std::vector<Scenario> SystemFaultScenarios();
std::vector<Scenario> NameScenarios();

}  // namespace korvel::test
