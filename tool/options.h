// The command line, read as GNU getopt_long reads it: options anywhere before a lone "--",
// bundled short options ("-nV"), unambiguous prefixes of long ones ("--dry"); the rest, a lone
// "-" among them, are map names. Reading prints nothing and touches no file.
#pragma once

#include <string>
#include <vector>

namespace korvel {

struct Options {
  enum class Action { kConvert, kHelp, kVersion, kUnknownOption };
  // The first of --help, --version or an unknown option decides, as it would stop getopt_long's
  // caller; kConvert when none comes.
  Action action = Action::kConvert;
  bool dryRun = false;
  std::string unknownOption;  // the argument as given, for kUnknownOption
  std::vector<const char*> maps;
};

Options ReadOptions(int argc, char** argv);

// What --help and --version print.
extern const char kHelpText[];
std::string VersionText();

}  // namespace korvel
