/*
 * Turns the command line into an Options value and holds the help, version and closing texts.
 * ReadOptions walks the arguments once: FindLongOption reduces a long name to a one-character
 * code, so that both spellings share the switch in TakeShortOption, while a number of jobs is set
 * aside and parsed by ReadJobs. The walk goes on only while the action is kConvert; help, version
 * or a mistake changes it, and later arguments are then not looked at. TakeConsole changes options
 * already read, so it has to work on what ReadOptions returned, which is a fresh object.
 */
#include "tool/options.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvel {

// An option is spelled out in three places that have to agree: here, in kLongOptions and in
// TakeShortOption (for -j, in ReadOptions instead).
const char kHelpText[] =
    "Usage: korvel [OPTION]... MAP...\n"
    "Converts each MAP in place: every brush face line goes from the old alignment\n"
    "(x offset, y offset, flags) to the new one (x offset, y offset, rotation, x scale,\n"
    "y scale). The converted text is written to STEM.tmp beside the map (STEM: the name\n"
    "without its extension); once the whole map converted, the map is kept as STEM.old,\n"
    "replacing any older backup, and the conversion takes its name. A map already in the\n"
    "new form is reported as \"already converted\" and left as it is; one whose face\n"
    "lines all give their texture axes in brackets is \"in the bracketed-axes form;\n"
    "nothing to convert\".\n"
    "\n"
    "Options:\n"
    "  -n, --dry-run    convert in memory only: report what a real run would, change no\n"
    "                   file\n"
    "      --check      a dry run whose exit status tells what is left to convert\n"
    "  -l, --list       a dry run that prints only the names of the maps a real run\n"
    "                   would convert or fail to convert, one a line, as given or found;\n"
    "                   its exit status is --check's, and an error that ends the run or\n"
    "                   hides a folder's maps is told on standard error\n"
    "  -k, --keep-layout\n"
    "                   change only each face line's flags, into the rotation and scales:\n"
    "                   comments, spacing, line ends, the order of keys and numbers as\n"
    "                   written (fractions too) stay, so a diff shows only the faces\n"
    "  -b, --bracketed  convert into the bracketed-axes form, the one today's editors\n"
    "                   write, in place of the five-number form: each face line gives\n"
    "                   the texture axes a compiler would take, in brackets with the\n"
    "                   offsets, and the first entity gets \"mapversion\" \"220\"\n"
    "  -r, --recursive  a directory named stands for every regular file under it whose\n"
    "                   name ends in .map in any case, sorted by name; symbolic links\n"
    "                   met inside are not followed\n"
    "  -q, --quiet      no banner; print a map only where it did not go well (with\n"
    "                   --check, also where it would be converted)\n"
    "  -j, --jobs=N     convert up to N maps at once (default: one per processor); the\n"
    "                   console and every file are as when they are converted one by one\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "  --               take every later argument as a map name\n"
    "\n"
    "Exit status:\n"
    "  0  every map named was converted or already converted\n"
    "  1  a map was left unconverted, a folder could not be read, or a fatal error\n"
    "     ended the run\n"
    "With --check or -l:\n"
    "  0  no map would be converted\n"
    "  1  a map would be converted, and none would fail\n"
    "  2  a map would fail, a folder could not be read, or a fatal error ended the run\n"
    "\n"
    "Without -k, each map is written in one fixed layout: CR LF line ends, keys after the\n"
    "brushes, no comments, numbers cut to their integer part. Either way a map's text\n"
    "ends at its first NUL byte.\n"
    "\n"
    "More in the manual, man korvel, and in the guide, guide.md: in /usr/share/doc/korvel\n"
    "from the Debian package, in doc/ in the Windows zip and in the source.\n";

const char kPressEnterText[] = "Press Enter to close this window.\n";

void TakeConsole(Options* options, bool ownsConsole) {
  // Without a console of its own the run keeps the options just as the arguments set them.
  if (!ownsConsole) return;
  // Nobody types -r in Explorer: a dropped folder is walked, dropped maps stand for themselves.
  options->recursive = true;
  options->waitForEnter = true;
}

// KORVEL_VERSION has to be a string literal, since it is joined to its neighbours at compile time.
std::string VersionText() { return "korvel " KORVEL_VERSION "\nKORVEL (V29)\n"; }

namespace {

// --check has no short form: it stands for a byte no short option is.
constexpr char kCheck = '\1';

struct LongOption {
  std::string_view name;
  char shortName;
};
// No two names begin with the same letter, so one letter is enough: "--v" is --version. A new name
// that shares its beginning with another turns the prefixes common to both into unknown options.
constexpr LongOption kLongOptions[] = {{"dry-run", 'n'},   {"help", 'h'},        {"jobs", 'j'},
                                       {"version", 'V'},   {"check", kCheck},    {"quiet", 'q'},
                                       {"recursive", 'r'}, {"keep-layout", 'k'}, {"list", 'l'},
                                       {"bracketed", 'b'}};

// The number of jobs written `text`: a decimal number from 1 up; false for anything else.
bool ReadJobs(std::string_view text, int* jobs) {
  // Leading zeros add nothing: "0000001" is 1.
  const std::size_t digits = std::min(text.find_first_not_of('0'), text.size());
  // Six digits after the leading zeros keep the value at 999999 or below, so the sum below cannot
  // overflow an int. "0" is all leading zeros and passes here, to be refused by the check against
  // 1.
  if (text.empty() || text.size() - digits > 6) return false;
  int value = 0;
  for (char c : text) {
    // Signs, spaces and suffixes are refused too, and *jobs is then left as it was.
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1) return false;
  *jobs = value;
  return true;
}

// Leaving kConvert ends the loop in ReadOptions, so the first problem found is the one reported.
void Wrong(Options* options, std::string problem) {
  options->action = Options::Action::kWrongOption;
  options->problem = std::move(problem);
}

// The short option a long one (after its "--") stands for, by its full name or a prefix of one
// name alone; 0 for none.
char FindLongOption(std::string_view given) {
  char found = 0;
  for (const LongOption& option : kLongOptions) {
    // A full name wins at once, even where it is also the beginning of another name.
    if (option.name == given) return option.shortName;
    // "?" marks a second match and stays once set, since found is no longer 0. The empty name, as
    // in "--=8", begins every entry and so ends up as none.
    if (option.name.starts_with(given)) found = found == 0 ? option.shortName : '?';
  }
  return found == '?' ? 0 : found;
}

// Applies one short option; false when there is no such option.
bool TakeShortOption(char name, Options* options) {
  switch (name) {
    case 'n':
      options->dryRun = true;
      return true;
    case 'k':
      options->keepLayout = true;
      return true;
    case 'b':
      options->bracketed = true;
      return true;
    case 'h':
      options->action = Options::Action::kHelp;
      return true;
    case 'V':
      options->action = Options::Action::kVersion;
      return true;
    case 'q':
      options->quiet = true;
      return true;
    case 'r':
      options->recursive = true;
      return true;
    case 'l':
      // Listing is a check with less printed, so it sets all that --check sets.
      options->list = true;
      [[fallthrough]];
    case kCheck:
      options->check = true;
      options->dryRun = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

Options ReadOptions(int argc, char** argv) {
  Options options;
  bool optionsEnded = false;
  for (int i = 1; i < argc && options.action == Options::Action::kConvert; ++i) {
    const char* argument = argv[i];
    // An empty argument and a lone "-" are map names, as is everything after "--".
    if (optionsEnded || argument[0] != '-' || argument[1] == 0) {
      options.maps.push_back(argument);
      continue;
    }
    if (std::strcmp(argument, "--") == 0) {
      optionsEnded = true;
      continue;
    }
    // The number of jobs follows its option: glued ("-j8", "--jobs=8") or as the next argument.
    std::optional<std::string_view> jobs;
    bool known = true;
    if (argument[1] == '-') {
      std::string_view given = argument + 2;
      std::size_t equals = given.find('=');
      char name = FindLongOption(given.substr(0, equals));
      if (name == 'j') {
        if (equals != std::string_view::npos) jobs = given.substr(equals + 1);
        // The next argument is taken whatever it looks like: in "--jobs -n" the "-n" is the
        // number, and is refused as one. Advancing i keeps the loop from reading it again.
        if (!jobs && i + 1 < argc) jobs = argv[++i];
        if (!jobs) {
          Wrong(&options, "Option --jobs needs a number");
          break;
        }
      } else {
        // A value glued to any other option is refused before the option is applied, so "--list=x"
        // sets nothing.
        known = name != 0 && equals == std::string_view::npos && TakeShortOption(name, &options);
      }
    } else {
      // Bundled short options are taken in order until one of them ends the reading.
      for (const char* c = argument + 1;
           known && *c != 0 && options.action == Options::Action::kConvert; ++c) {
        if (*c == 'j') {
          // The rest of the bundle is the number: "-nj8" is a dry run with 8 jobs, while "-j8n"
          // gives "8n", which ReadJobs refuses.
          if (c[1] != 0) jobs = c + 1;
          if (!jobs && i + 1 < argc) jobs = argv[++i];
          if (!jobs) {
            Wrong(&options, "Option -j needs a number");
            // This leaves only the loop over the bundle; the check of the action after it ends the
            // outer one.
            break;
          }
          break;
        }
        // A byte 1 typed in a bundle would otherwise pass for --check.
        known = *c != kCheck && TakeShortOption(*c, &options);
      }
    }
    if (options.action != Options::Action::kConvert) break;
    if (!known) {
      // The whole argument is named, not the letter at fault, and the letters before it have
      // already been applied: "-nx" sets dryRun and reports "-nx".
      Wrong(&options, std::string("Unknown option ") + argument);
    } else if (jobs && !ReadJobs(*jobs, &options.jobs)) {
      Wrong(&options, "Not a number of jobs: " + std::string(*jobs));
    }
  }
  return options;
}

}  // namespace korvel
