/*
 * Runs korvel as a child process and gives tests the files around such a run. A test lays named
 * files in a scratch directory, starts korvel there, then takes a snapshot of the directory and
 * compares it with the files it wanted. One string form serves for laying and for snapshots: a
 * name maps to the file's bytes or to a marker for something that is not a regular file. The WhyNo
 * functions try on this machine what a test needs and return "" when it works, else the reason.
 * Failures to set up files or processes are thrown as runtime_error.
 */
#include "tests/support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvel::test {

// An empty KORVEL_EXE counts as unset, so the path built in as KORVEL_BINARY is used then too.
std::string KorvelExe() {
  const char* exe = std::getenv("KORVEL_EXE");
  return exe != nullptr && *exe != 0 ? exe : KORVEL_BINARY;
}

RunResult RunKorvel(const std::string& directory, const std::vector<std::string>& args,
                    const std::vector<std::string>& prefix) {
  RunOptions options;
  options.prefix = prefix;
  return RunKorvel(directory, args, options);
}

RunResult RunKorvel(const std::string& directory, const std::vector<std::string>& args,
                    const RunOptions& options) {
  // The command line is the prefix, then the wrapper's words, then korvel and its arguments, so a
  // tracer in the prefix also runs the wrapper. The wrapper is split at white space only; quotes
  // in it do not group words.
  std::vector<std::string> command = options.prefix;
  if (const char* wrapper = std::getenv("KORVEL_WRAPPER"); wrapper != nullptr && *wrapper != 0) {
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) command.push_back(word);
  }
  command.push_back(KorvelExe());
  command.insert(command.end(), args.begin(), args.end());
  // argv points into the strings of `command`, so `command` must not change from here until the
  // fork.
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  // The kill delay counts from before the fork, so it includes the child's own setup and exec.
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leaves only by exec or _exit: a plain exit would flush stdio buffers copied from the
  // test process and run its exit handlers a second time.
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    if (options.fileSizeLimit >= 0) {
      // Writing past RLIMIT_FSIZE raises SIGXFSZ, which kills by default. An ignored signal stays
      // ignored across exec, so korvel sees write fail with EFBIG instead.
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                      static_cast<rlim_t>(options.fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
    if (options.openFilesLimit >= 0) {
      rlimit limit = {static_cast<rlim_t>(options.openFilesLimit),
                      static_cast<rlim_t>(options.openFilesLimit)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    if (options.addressSpaceLimit >= 0) {
      rlimit limit = {static_cast<rlim_t>(options.addressSpaceLimit),
                      static_cast<rlim_t>(options.addressSpaceLimit)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    }
    // Opened without O_CLOEXEC, so they stay open in the program started. They come after the
    // limit on open files is set and count against it; if they do not fit, the child exits with
    // 125.
    for (int i = 0; i < options.inheritedFiles; ++i) {
      if (open("/dev/null", O_RDONLY) < 0) _exit(125);
    }
    // Changing directory before exec means that a relative program path containing a slash is
    // looked up from `directory`. The statuses tell failures apart: 125 for a limit or an
    // inherited file, 126 for the directory, 127 for the exec.
    if (chdir(directory.c_str()) != 0) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the reads below would never see the end of the
  // streams.
  close(out[1]);
  close(err[1]);
  auto deadline = started + std::chrono::microseconds(options.killAfterMicroseconds);
  bool killPending = options.killAfterMicroseconds >= 0;
  RunResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  // Both streams are read as they fill: reading one to its end first could leave the child blocked
  // on a full pipe for the other. The loop ends when both are at their end, not when the child
  // exits.
  while (open_streams > 0) {
    int timeout = -1;
    if (killPending) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // The child is not waited for until after the loop, so pid still names it. It is the first
        // program of the command, which is the prefix when there is one. Reading goes on
        // afterwards to collect what was already written.
        kill(pid, SIGKILL);
        killPending = false;
      } else {
        // Rounded up, so that poll does not wake just short of the deadline: 5300 microseconds
        // left give 6 ms.
        timeout = static_cast<int>((left.count() + 999) / 1000);
        // poll counts whole milliseconds: sleep out a shorter wait precisely.
        if (left.count() < 2000) {
          std::this_thread::sleep_for(left);
          continue;
        }
      }
    }
    int ready = poll(fds, 2, timeout);
    // A timeout or an interrupted poll goes round again, where the time left is worked out afresh.
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      // A stream may report only a hang-up, without data; read then returns 0 and the stream is
      // closed. Setting its fd to -1 makes poll skip it.
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // Death by signal is given as a shell gives it: a run killed by SIGKILL has status 128 + 9 =
  // 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool HaveProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    if (access((directory + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Each line feed ends one entry, so "a\n\nb\n" gives "a", "" and "b". If the cd fails, the command
// does not run and the non-zero status fails the expectation at the end.
std::vector<std::string> ShellLines(const std::string& directory, const std::string& command) {
  FILE* pipe = ::popen(("cd '" + directory + "' && " + command).c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  std::vector<std::string> lines;
  // EXPECT_NE records the failure but does not leave the function, so the null pipe has to be
  // handled here.
  if (pipe == nullptr) return lines;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
    } else {
      lines.push_back(line);
      line.clear();
    }
  }
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return lines;
}

// Keeps the pointer `name`, not a copy, so the name must outlive this object. A variable that was
// set but empty is remembered as such and comes back empty, not unset.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

namespace {

// Runs `command` in the shell; its exit status, and what it wrote to both streams in *said
// without the last line feeds.
int Shell(const std::string& command, std::string* said) {
  // The redirection is added at the end of the text, so in a list of commands it would cover only
  // the last one.
  said->clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) said->append(buffer, got);
  const int status = pclose(pipe);
  while (!said->empty() && said->back() == '\n') said->pop_back();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string WhyNoPrivateMount() {
  if (geteuid() != 0) return "needs root to mount a file system";
  if (!HaveProgram("unshare")) return "unshare is not installed";
  ScratchDir dir;
  std::string said;
  // Tries the real thing in a mount namespace of its own, so the mount is gone when the shell
  // ends. The word after the script is the shell's $0; the scratch directory is $1.
  const int status = Shell(
      "unshare --mount --propagation private sh -c 'mount -t tmpfs -o "
      "size=64k tmpfs \"$1\" && echo probe >\"$1\"/probe' sh '" +
          dir.path() + "'",
      &said);
  if (status == 0) return "";
  return said.empty() ? "unshare exited " + std::to_string(status) : said;
}

std::string WhyNoTracing(bool namingDescriptors) {
  // Asked by many tests of one process, answered once: why not tracing, why not naming.
  static const std::pair<std::string, std::string> why = [] {
    std::pair<std::string, std::string> answer;
    if (!HaveProgram("strace")) {
      answer.first = "strace is not installed";
      return answer;
    }
    ScratchDir dir;
    const std::string file = dir / "probe";
    WriteFile(file, "probe\n");
    std::string said;
    const int status = Shell(
        "strace -f -qq -y -e trace=read -o '" + dir / "calls" + "' cat '" + file + "' >/dev/null",
        &said);
    if (status != 0) {
      // Tracing counts as working when strace exits with 0. Naming descriptors is checked apart:
      // -y must have put the probe's path in angle brackets in the log.
      answer.first = "strace cannot trace here: " + said;
    } else if (ReadFile(dir / "calls").find("<" + file + ">") == std::string::npos) {
      answer.second = "strace cannot name the files of descriptors here (is /proc mounted?)";
    }
    return answer;
  }();
  // A reason against tracing at all is returned whatever was asked; the one about names only when
  // the caller needs them.
  return !why.first.empty() || !namingDescriptors ? why.first : why.second;
}

std::string WhyNoLimits(const RunOptions& options) {
  const std::pair<int, long long> wanted[] = {{RLIMIT_FSIZE, options.fileSizeLimit},
                                              {RLIMIT_NOFILE, options.openFilesLimit},
                                              {RLIMIT_AS, options.addressSpaceLimit}};
  // Lowering a limit needs no privilege, so only a value above a finite hard limit is tried. With
  // a hard limit of 4096, a request for 1024 passes at once and one for 5000 is tested in a child.
  for (const auto& [resource, value] : wanted) {
    rlimit limit;
    if (value < 0 || getrlimit(resource, &limit) != 0 || limit.rlim_max == RLIM_INFINITY ||
        static_cast<rlim_t>(value) <= limit.rlim_max) {
      continue;
    }
    rlimit raised = {static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    // Tried in a child, so that this process keeps its own limits.
    const pid_t pid = fork();
    if (pid == 0) _exit(setrlimit(resource, &raised) == 0 ? 0 : 1);
    int status = 1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return "a resource limit of " + std::to_string(value) + " is above the hard limit here, " +
             std::to_string(limit.rlim_max) + ", and cannot be raised";
    }
  }
  return "";
}

std::string WhyNoDeviceNodes() {
  ScratchDir dir;
  if (::mknod((dir / "probe").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return "";
  return std::string("cannot make a device node here: ") + std::strerror(errno);
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/korvel-test-XXXXXX";
  // mkdtemp writes the name it chose over the X's in `pattern`, so path_ is set only after it.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// lstat keeps this inside the tree: a symbolic link is removed itself and what it points to is
// left alone.
static void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);  // a test may have taken the directory's permissions away
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") RemoveTree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  // For an empty file this sets the fail bit of `bytes`, but str() still returns "", so empty
  // files read correctly.
  bytes << file.rdbuf();
  return bytes.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// With count 2 and first 5 this adds m5.map and m6.map, each expected converted afterwards with
// its old text in .old. Calls that share the same maps need ranges that do not overlap, or later
// entries replace earlier ones.
void AddMaps(int count, const std::string& text, const std::string& converted, Files& before,
             Files& after, std::vector<std::string>& args, int first) {
  for (int i = first; i < first + count; ++i) {
    const std::string stem = "m" + std::to_string(i);
    before[stem + ".map"] = text;
    after[stem + ".map"] = converted;
    after[stem + ".old"] = text;
    args.push_back(stem + ".map");
  }
}

void Lay(const std::string& dir, const Files& files) {
  auto made = [&](const std::string& name, int result) {
    if (result != 0) throw std::runtime_error("cannot make " + dir + "/" + name);
  };
  // Names are taken in order, so a directory "a" is made before "a/b" is put in it. Text that
  // begins with a marker such as "-> " cannot be laid as plain contents.
  for (const auto& [name, bytes] : files) {
    const std::string path = dir + "/" + name;
    if (bytes == kDir) {
      made(name, ::mkdir(path.c_str(), 0755));
    } else if (bytes == "<fifo>") {
      made(name, ::mkfifo(path.c_str(), 0644));
    } else if (bytes == "<null device>") {
      made(name, ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)));
    } else if (bytes.rfind("-> ", 0) == 0) {
      made(name, ::symlink(bytes.substr(3).c_str(), path.c_str()));
    } else if (bytes.rfind("=> ", 0) != 0) {
      WriteFile(path, bytes);
    }
  }
  // Second names last: the file named may come later in the order of names.
  for (const auto& [name, bytes] : files) {
    // The name after "=> " is relative to `dir`, while a symbolic link's target above is stored
    // just as written.
    if (bytes.rfind("=> ", 0) == 0) {
      made(name, ::link((dir + "/" + bytes.substr(3)).c_str(), (dir + "/" + name).c_str()));
    }
  }
}

static void SnapshotInto(const std::string& root, const std::string& relative,
                         std::map<std::string, std::string>& into) {
  std::string path = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = relative.empty() ? name : relative + "/" + name;
    std::string full = root + "/" + rel;
    struct stat st;
    // lstat reports links as links, so a link to a directory is recorded and not entered. An entry
    // that vanished since readdir is left out.
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      into[rel] = "<dir>";
      SnapshotInto(root, rel, into);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(full.c_str(), target, sizeof target);
      into[rel] = "-> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
      into[rel] = ReadFile(full);
    } else {
      // Covers FIFOs and devices alike, so a snapshot does not give back the "<fifo>" or "<null
      // device>" that Lay was given.
      into[rel] = "<special>";
    }
  }
  closedir(dir);
}

std::map<std::string, std::string> Snapshot(const std::string& directory) {
  std::map<std::string, std::string> into;
  SnapshotInto(directory, "", into);
  return into;
}

// Expects text with bare line feeds: a line that already ends in CR LF would get a second CR.
std::string Crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string Fixture(const std::string& name) { return std::string(KORVEL_FIXTURES) + "/" + name; }

std::string FirstDifference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Shows up to 40 bytes before the difference: at byte 100 both excerpts run from byte 60 to 139.
  // `at` never passes the end of either string, so substr cannot throw.
  std::size_t from = at < 40 ? 0 : at - 40;
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at byte " + std::to_string(at) + ": got \"" + got.substr(from, 80) +
         "\", want \"" + want.substr(from, 80) + "\"";
}

testing::AssertionResult SameFiles(const std::map<std::string, std::string>& got,
                                   const std::map<std::string, std::string>& want) {
  std::string names, wantNames;
  for (const auto& file : got) names += " " + file.first;
  for (const auto& file : want) wantNames += " " + file.first;
  // Names are compared before contents, so a missing or extra file is reported with both lists.
  if (names != wantNames) {
    return testing::AssertionFailure() << "names:" << names << "\nwanted:" << wantNames;
  }
  for (const auto& [name, bytes] : want) {
    const std::string& have = got.at(name);
    if (have != bytes) {
      return testing::AssertionFailure() << name << ": " << FirstDifference(have, bytes);
    }
  }
  return testing::AssertionSuccess();
}

std::string RandomFaceLines::Next() {
  static const std::vector<std::string> separators = {" ", " ",  " ",  " ", " ",
                                                      " ", "\t", "  ", "\r"};
  std::vector<std::string> tokens;
  for (int point = 0; point < 3; ++point) {
    tokens.push_back(pick_(50) == 0 ? "(x" : "(");
    for (int axis = 0; axis < 3; ++axis) tokens.push_back(numbers_[pick_(numbers_.size())]);
    tokens.push_back(pick_(50) == 0 ? "))" : ")");
  }
  std::string name;
  // The length is drawn once, when the loop starts: 1 to 140 characters if pick_(8) gives 0, else
  // 1 to 12. The 14 in the body is the number of characters in the literal and must change with
  // it.
  for (std::size_t n = pick_(8) == 0 ? pick_(140) + 1 : pick_(12) + 1; name.size() < n;) {
    name += "ABC_019-./\"(+*"[pick_(14)];
  }
  tokens.push_back(name);
  for (int n = 0; n < 3; ++n) tokens.push_back(numbers_[pick_(numbers_.size())]);
  std::string line;
  for (const std::string& token : tokens) {
    // A line of length 1 holds just the opening "(", and a single space always follows that.
    // Elsewhere the gap is drawn, and the repeated " " entries make a single space six of the nine
    // choices.
    if (!line.empty()) line += line.size() == 1 ? " " : separators[pick_(separators.size())];
    line += token;
  }
  line += pick_(2) == 0 ? "\n" : "\r\n";
  return line;
}

}  // namespace korvel::test
