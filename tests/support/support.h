// Helpers for tests that run the built korvel on files in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::test {

// A folder's files by name, as Lay lays them and Snapshot reads them back.
using Files = std::map<std::string, std::string>;

inline const std::string kBanner =  // korvel's first two lines
    "KORVEL (V29)\nFace alignment converter, by the korvel team\n";
// The line that begins the report of a fatal error.
inline const std::string kError = "************ ERROR ************\n";
// The report of a fatal error.
inline std::string Fatal(const std::string& message) { return kError + message + "\n"; }
// A directory, in Files.
inline const std::string kDir = "<dir>";

// One entity of one brush of `faces`, face lines each with its line end.
inline std::string Brush(const std::string& faces) { return "{\n{\n" + faces + "}\n}\n"; }

// The line of hyphens and the name that begin each map's report.
inline std::string Heading(const std::string& name) { return "--------------\n" + name + "\n"; }

// Two small maps and what korvel converts them to: one of two entities, one brush of two faces,
// and one of one entity, one brush of one face.
inline const std::string kMap =
    "// two entities\n"
    "{\n"
    "\"classname\" \"worldspawn\"\n"
    "{\n"
    "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 1\n"
    "( 0 0 0 ) ( 0 1 0 ) ( 0 0 1 ) FLOOR -2 0 6\n"
    "}\n"
    "}\n"
    "{\n"
    "\"classname\" \"light\"\n"
    "\"origin\" \"8 8 8\"\n"
    "}\n";
inline const std::string kConverted =
    "{\r\n"
    "{\r\n"
    "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 90 -1 1\r\n"
    "( 0 0 0 ) ( 0 1 0 ) ( 0 0 1 ) FLOOR -2 0 0 -1 -1\r\n"
    "}\r\n"
    "\"classname\" \"worldspawn\"\r\n"
    "}\r\n"
    "{\r\n"
    "\"origin\" \"8 8 8\"\r\n"
    "\"classname\" \"light\"\r\n"
    "}\r\n";
inline const std::string kSmallMap =
    "// one entity\n{\n\"classname\" \"worldspawn\"\n\"wad\" \"base.wad\"\n{\n"
    "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 1\n}\n}\n";
inline const std::string kSmallConverted =
    "{\r\n{\r\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 90 -1 1\r\n}\r\n"
    "\"wad\" \"base.wad\"\r\n\"classname\" \"worldspawn\"\r\n}\r\n";

struct RunResult {
  std::string out;  // everything korvel wrote to standard output
  std::string err;  // everything it wrote to standard error (always empty when it behaves)
  int status = -1;  // the exit status, or 128 + the signal that ended it
};

// The korvel executable under test: $KORVEL_EXE when set, else the one this build made.
std::string KorvelExe();

// Runs korvel with `args` inside `directory`. $KORVEL_WRAPPER, when set, is run first, followed by
// the executable and its arguments (an emulator, a tracer...); it may hold several words separated
// by spaces, such as a checker and its options. `prefix` goes before that.
RunResult RunKorvel(const std::string& directory, const std::vector<std::string>& args,
                    const std::vector<std::string>& prefix = {});

// How to run korvel beyond its arguments, for tests that cause faults.
struct RunOptions {
  std::vector<std::string> prefix;  // run first, before $KORVEL_WRAPPER and the executable
  // RLIMIT_FSIZE for the child, with SIGXFSZ ignored, so a write past it fails with EFBIG.
  long long fileSizeLimit = -1;
  // RLIMIT_NOFILE for the child: the most files it may hold open.
  long long openFilesLimit = -1;
  // Files the child starts with open beyond its standard streams, as a caller's can be.
  int inheritedFiles = 0;
  // RLIMIT_AS for the child: the most bytes of address space it may take.
  long long addressSpaceLimit = -1;
  // Sends SIGKILL this long after the child starts (a kill at a chosen instant, or a bound on a
  // run that could hang); the status then reads 128 + 9 unless the run ended first.
  long long killAfterMicroseconds = -1;
};

RunResult RunKorvel(const std::string& directory, const std::vector<std::string>& args,
                    const RunOptions& options);

// True when `program` is found on $PATH.
bool HaveProgram(const std::string& program);

// `command` run by the shell in `directory`: what it printed, line by line. A command that fails
// fails the test.
std::vector<std::string> ShellLines(const std::string& directory, const std::string& command);

// Sets an environment variable for the runs made while it lives, and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Probes for what some tests need of the system, each "" when it is there, else why it is not,
// for the test to skip with. A probe does what its tests will do, on a file of its own.
// Root mounting a small file system (tmpfs) in a private mount namespace: unshare missing, or
// refused as in a chroot (whose root is no mount point) or in a container without the right.
std::string WhyNoPrivateMount();
// strace tracing a child; with `namingDescriptors`, also naming the file of each descriptor, as
// -y prints it and -P matches it in calls on descriptors (both need /proc).
std::string WhyNoTracing(bool namingDescriptors = false);
// The resource limits of `options` set for a child: one above the caller's hard limit needs a
// privilege.
std::string WhyNoLimits(const RunOptions& options);
// A character device made with mknod: refused without root, and to root too in a container
// without the right to make devices.
std::string WhyNoDeviceNodes();

// A fresh empty directory, removed with all it holds when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// Creates each name under `dir`: kDir makes a directory, "<fifo>" a FIFO, "<null device>" a
// character device like the system's null device (see WhyNoDeviceNodes), "-> target" a symbolic
// link, "=> name" a second hard link of a file laid in the same call (made once everything else
// is laid), and anything else a file of those bytes. Throws when a name cannot be made.
void Lay(const std::string& dir, const Files& files);

// Adds `count` maps, m<first>.map onwards, holding `text` to `before`, what a run that converts
// them all leaves to `after` (`converted` at each map's name, `text` at its backup), and their
// names to `args`.
void AddMaps(int count, const std::string& text, const std::string& converted, Files& before,
             Files& after, std::vector<std::string>& args, int first = 0);

// Every name under `directory`, relative to it, mapped to the file's bytes; a directory maps to
// "<dir>", a symbolic link to "-> target", anything else to "<special>".
Files Snapshot(const std::string& directory);

// `text` as korvel writes it: every line feed becomes carriage return and line feed.
std::string Crlf(std::string_view text);

// Bytes around the first difference of two texts, so that a mismatch of megabytes prints briefly.
std::string FirstDifference(const std::string& got, const std::string& want);

// Whether two Snapshots hold the same names and bytes; a failure names the first file that
// differs and shows only around its first difference.
testing::AssertionResult SameFiles(const Files& got, const Files& want);

// The path of a file under tests/fixtures.
std::string Fixture(const std::string& name);

// Numbers below a bound by fixed arithmetic, so that one seed gives the same picks everywhere.
class Picks {
 public:
  explicit Picks(std::uint64_t seed) : state_(seed) {}
  // A number from 0 to n - 1.
  std::size_t operator()(std::size_t n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((state_ >> 33) % n);
  }

 private:
  std::uint64_t state_;
};

// Face lines of random tokens, for the direct face paths to take or refuse: three points of
// `numbers` (now and then a mark with more after it), a texture name of up to 140 bytes, three of
// `numbers`, mostly one space apart, each line ending in LF or CR LF. A seed gives its lines.
class RandomFaceLines {
 public:
  explicit RandomFaceLines(std::vector<std::string> numbers, std::uint64_t seed = 98765)
      : numbers_(std::move(numbers)), pick_(seed) {}
  std::string Next();

 private:
  std::vector<std::string> numbers_;
  Picks pick_;
};

// Names each case of a parameterized test by its `name`, as INSTANTIATE_TEST_SUITE_P's last
// argument.
struct ByName {
  template <typename Param>
  std::string operator()(const testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

}  // namespace korvel::test
