// The built korvel's options and help: what each option does, the usage errors, and the manual
// that names what --help names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace korvel::test {
namespace {

// Runs the built korvel in scratch directories and compares its whole console output, exit status
// and remaining files with a table of expectations. The help text is not spelled out here: one
// real run of --help supplies it, and the other ways of asking for help must reproduce it exactly.
// The second test takes the same help output, undoes the roff escapes in the manual, and looks for
// one shared list of phrases in both texts.
const std::string kHelpStart = "Usage: korvel [OPTION]... MAP...\n";
// KORVEL_VERSION has to be a string literal, since it is joined to its neighbours at compile time;
// the expected text so follows the version given to the build.
const std::string kVersion = "korvel " KORVEL_VERSION "\nKORVEL (V29)\n";
// The leading line feed ends the error line, so a case appends this straight after the offending
// argument: "Unknown option -z" and then the usage line.
const std::string kUnknown = "\nUsage: korvel [OPTION]... MAP...\n";

TEST(EndToEnd, Options) {
  // Three of the four names look like options, so an argument read the wrong way shows up in the
  // files as well as in the output. With "--", "-x.map", "--help", the last two must be converted
  // and get backups, while a.map and "-" stay as they were.
  const Files maps = {
      {"a.map", kSmallMap}, {"-x.map", kSmallMap}, {"-", kSmallMap}, {"--help", kSmallMap}};
  // The temporary ScratchDir lives until the end of this full expression, so its path is good for
  // the whole run.
  RunResult help = RunKorvel(ScratchDir().path(), {"--help"});
  // An assertion that stops the test, because this output is the expected value of the help rows
  // below. Output shorter than the usage line makes substr return less and fails the comparison;
  // it does not throw.
  ASSERT_EQ(help.out.substr(0, kHelpStart.size()), kHelpStart);
  ASSERT_EQ(help.status, 0);
  // The first argument that decides the outcome wins: "--help --bogus" gives help and status 0,
  // "--bogus --help" an error and status 1. Likewise "-j 0000" is the one reported, although
  // "--jobs=001000000" follows it. Rows with -q leave kBanner out of the expected text, but the
  // usage error still appears.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string out;  // all of it: help and the version come without the banner
    int status;
    Files after;
  } cases[] = {
      {"-h", {"-h"}, help.out, 0, maps},
      {"a prefix of --help", {"--he"}, help.out, 0, maps},
      {"--help after a map name", {"a.map", "--help"}, help.out, 0, maps},
      {"help before an unknown option", {"--help", "--bogus"}, help.out, 0, maps},
      {"help bundled after -n", {"-nh"}, help.out, 0, maps},
      {"--version", {"--version"}, kVersion, 0, maps},
      {"-V", {"-V"}, kVersion, 0, maps},
      {"a prefix of --version after a map name", {"a.map", "--vers"}, kVersion, 0, maps},
      {"an unknown long option",
       {"--bogus"},
       kBanner + kError + "Unknown option --bogus" + kUnknown,
       1,
       maps},
      {"an unknown option after a map name: no map is converted",
       {"a.map", "-z"},
       kBanner + kError + "Unknown option -z" + kUnknown,
       1,
       maps},
      {"an unknown option before --help",
       {"--bogus", "--help"},
       kBanner + kError + "Unknown option --bogus" + kUnknown,
       1,
       maps},
      {"an unknown letter bundled with -n",
       {"-nz"},
       kBanner + kError + "Unknown option -nz" + kUnknown,
       1,
       maps},
      {"--check has no short form, not even bundled",
       {"-n\1", "a.map"},
       kBanner + kError + "Unknown option -n\1" + kUnknown,
       1,
       maps},
      {"options alone name no map, quiet: the usage without the banner",
       {"-q", "--"},
       kError + "USAGE: korvel [mapfile]\nRenames the map to .old, then remaps entity values\n",
       1,
       maps},
      {"a prefix of --check, bundled -qr, a prefix of --recursive",
       {"--ch", "-qr", "--rec", "a.map"},
       Heading("a.map") + "    1 entities\n",
       1,
       maps},
      {"a long option given a value",
       {"--dry-run=yes"},
       kBanner + kError + "Unknown option --dry-run=yes" + kUnknown,
       1,
       maps},
      {"a map name beginning with - before --",
       {"-x.map"},
       kBanner + kError + "Unknown option -x.map" + kUnknown,
       1,
       maps},
      {"options alone name no map",
       {"-n", "--"},
       kBanner + kError +
           "USAGE: korvel [mapfile]\nRenames the map to .old, then remaps entity values\n",
       1,
       maps},
      {"after --, names beginning with - are maps",
       {"--", "-x.map", "--help"},
       kBanner + Heading("-x.map") + "    1 entities\n" + Heading("--help") + "    1 entities\n",
       0,
       {{"a.map", kSmallMap},
        {"-x.map", kSmallConverted},
        {"-x.old", kSmallMap},
        {"-", kSmallMap},
        {"--help", kSmallConverted},
        {"--help.old", kSmallMap}}},
      {"the number of jobs in every form",
       {"-j2", "a.map", "--jobs", "3", "--", "-x.map"},
       kBanner + Heading("a.map") + "    1 entities\n" + Heading("-x.map") + "    1 entities\n",
       0,
       {{"a.map", kSmallConverted},
        {"a.old", kSmallMap},
        {"-x.map", kSmallConverted},
        {"-x.old", kSmallMap},
        {"-", kSmallMap},
        {"--help", kSmallMap}}},
      {"-j bundled after -n, its number in the next argument",
       {"-nj", "4", "a.map"},
       kBanner + Heading("a.map") + "    1 entities\n",
       0,
       maps},
      {"leading zeros in the number of jobs, as many as given",
       {"-nj", "0000001", "--jobs=00000000002", "a.map"},
       kBanner + Heading("a.map") + "    1 entities\n",
       0,
       maps},
      {"zeros only, or seven digits after them",
       {"a.map", "-j", "0000", "--jobs=001000000"},
       kBanner + kError + "Not a number of jobs: 0000" + kUnknown,
       1,
       maps},
      {"no number of jobs",
       {"a.map", "-j0"},
       kBanner + kError + "Not a number of jobs: 0" + kUnknown,
       1,
       maps},
      {"a number of jobs that is no number",
       {"--jobs=many", "a.map"},
       kBanner + kError + "Not a number of jobs: many" + kUnknown,
       1,
       maps},
      {"-j last",
       {"a.map", "-j"},
       kBanner + kError + "Option -j needs a number" + kUnknown,
       1,
       maps},
      {"a lone - is a map name, before or after --",
       {"-", "--", "a.map"},
       kBanner + Heading("-") + "    1 entities\n" + Heading("a.map") + "    1 entities\n",
       0,
       {{"a.map", kSmallConverted},
        {"a.old", kSmallMap},
        {"-x.map", kSmallMap},
        {"-", kSmallConverted},
        {"-.old", kSmallMap},
        {"--help", kSmallMap}}},
  };
  // Each row starts from a fresh directory, so conversions in one cannot reach the next, and the
  // expectations do not stop the loop: one run reports every failing row.
  for (const auto& c : cases) {
    ScratchDir dir;
    Lay(dir.path(), maps);
    RunResult run = RunKorvel(dir.path(), c.args);
    EXPECT_EQ(run.out, c.out) << c.what;
    // Usage errors are expected on standard output, as part of c.out, so standard error stays
    // empty even in rows with status 1.
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_EQ(run.status, c.status) << c.what;
    // The expected files are the complete directory, so a stray .old or .tmp fails a row too. The
    // "-nj 4 a.map" row relies on this: it reports 1 entity yet must leave just the four starting
    // maps.
    EXPECT_TRUE(SameFiles(Snapshot(dir.path()), c.after)) << c.what;
  }
}

// The manual names every option, exit status and message that --help does.
TEST(EndToEnd, HelpAndManualAgree) {
  const std::string help = RunKorvel(ScratchDir().path(), {"--help"}).out;
  std::string manual = ReadFile(KORVEL_MANUAL);
  // The manual's roff writes a hyphen as "\-" and a double quote as "\(dq".
  for (const auto& [roff, plain] :
       {std::pair<std::string, std::string>{"\\-", "-"}, {"\\(dq", "\""}}) {
    // Searching again from the start is sure to end, since each replacement shortens the text.
    // "\-\-dry\-run" becomes "--dry-run" in three passes.
    for (std::size_t at; (at = manual.find(roff)) != std::string::npos;) {
      manual.replace(at, roff.size(), plain);
    }
  }
  // Phrases are matched as plain substrings, with exact case and spacing. One of several words,
  // such as "already converted", must therefore stand unbroken on a single line somewhere in both
  // the help and the manual.
  const char* const kSaid[] = {"-n",
                               "--dry-run",
                               "-h",
                               "--help",
                               "-V",
                               "--version",
                               "--",
                               "--check",
                               "-l",
                               "--list",
                               "-r",
                               "--recursive",
                               "-q",
                               "--quiet",
                               "-k",
                               "--keep-layout",
                               "-b",
                               "--bracketed",
                               "mapversion",
                               ".tmp",
                               ".old",
                               "NUL",
                               "already converted",
                               "bracketed-axes form",
                               "nothing to convert",
                               "korvel [OPTION]... MAP..."};
  for (const char* said : kSaid) {
    EXPECT_NE(help.find(said), std::string::npos) << said;
    EXPECT_NE(manual.find(said), std::string::npos) << said;
  }
  // The help ends by telling where more is said.
  EXPECT_NE(help.find("man korvel", help.rfind("\n\n")), std::string::npos);
  // Searching from the last blank line confines the match to the closing paragraph. Without any
  // blank line rfind gives npos, the search from there finds nothing, and the check fails.
  EXPECT_NE(help.find("guide.md", help.rfind("\n\n")), std::string::npos);
}

}  // namespace
}  // namespace korvel::test
