// The command line: options anywhere before a lone "--", bundled short options ("-nV"),
// unambiguous prefixes of long ones ("--dry"); the rest, a lone "-" among them, are map names.
// Reading prints nothing and touches no file.
#pragma once

#include <string>
#include <vector>

namespace korvel {

struct Options {
  enum class Action { kConvert, kHelp, kVersion, kWrongOption };
  // The first of --help, --version or a wrong option decides, and nothing after it is read;
  // kConvert when none comes.
  Action action = Action::kConvert;
  bool dryRun = false;
  // --check: a dry run whose exit status tells whether anything is left to convert.
  bool check = false;
  // -l, --list: a --check that prints only the name of each map a real run would convert or leave
  // unconverted, one a line; the messages of a fatal error or an unreadable folder go to
  // standard error.
  bool list = false;
  // -q, --quiet: no banner, and only the maps that did not go well (with --check, also those
  // that would be converted).
  bool quiet = false;
  // -r, --recursive: a directory named stands for the maps under it (see WalkNames).
  bool recursive = false;
  // -k, --keep-layout: every byte of a map stays but each face line's flags (see Conversion).
  bool keepLayout = false;
  // -b, --bracketed: old face lines become bracketed-axes ones, and the first entity carries
  // "mapversion" "220" (see Conversion::bracketed).
  bool bracketed = false;
  // -j N, --jobs=N: the maps converted at once; 0 for as many as the processors the run may use.
  int jobs = 0;
  // A run in a console of its own (see TakeConsole): it waits for Enter before it ends.
  bool waitForEnter = false;
  // For kWrongOption: "Unknown option ARG", or what is wrong with the number of jobs.
  std::string problem;
  std::vector<const char*> maps;
};

Options ReadOptions(int argc, char** argv);

// What follows from whether the run has a console of its own (platform::OwnsConsole): on Windows,
// korvel.exe started from Explorer, a folder or maps dropped on it. Then a folder named stands
// for the maps under it, as with -r, and the run waits for Enter before its window closes;
// otherwise the options stay as given.
void TakeConsole(Options* options, bool ownsConsole);

// What a run in a console of its own prints last, before it waits.
extern const char kPressEnterText[];

// What --help and --version print.
extern const char kHelpText[];
std::string VersionText();

}  // namespace korvel
