/*
 * Builds map texts with their expected conversions, and the command prefixes that let tests run
 * korvel under a tracer, with one call held, or as another user. A held call is steered through
 * two FIFOs: the tracer reports on one that the call is reached and waits on the other for a byte.
 * A test puts the prefix before its run, waits for the report, acts while the call is held, then
 * releases it. The probes at the end try a real run to tell whether this machine allows such
 * prefixes.
 */
#include "tests/support/fault.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace korvel::test {

// Writes input and expected output side by side: the conversion has CRLF line ends, no comments,
// and an entity's keys after its brushes in reverse order.
GeneratedText GeneratedMap(int entities) {
  // flags & 7 -> rotation, x scale, y scale
  static const char* const kAlignment[8] = {"0 1 1",  "90 -1 1", "0 -1 1",  "90 -1 -1",
                                            "0 1 -1", "90 1 1",  "0 -1 -1", "90 1 -1"};
  GeneratedText map;
  for (int e = 0; e < entities; ++e) {
    std::string number = std::to_string(e);
    map.text += "{\n\"classname\" \"func_wall\"\n\"target\" \"t" + number + "\"\n";
    map.converted += "{\r\n";
    for (int brush = 0; brush < 3; ++brush) {
      map.text += "// brush " + std::to_string(brush) + "\n{\n";
      map.converted += "{\r\n";
      for (int face = 0; face < 6; ++face) {
        // Only the low three bits choose the alignment; 8 * face adds higher bits that must not
        // matter. Entity 1, brush 1, face 2 gives 9 % 8 + 16 = 17, and 17 & 7 = 1 picks "90 -1 1".
        int flags = (e + brush * 6 + face) % 8 + 8 * face;
        std::string points = "( " + number + " " + std::to_string(-face) + " 16 ) ( 0 " +
                             std::to_string(brush) + " -32 ) ( 128 256 " + number + " ) ";
        std::string offsets = std::to_string(face * 8) + " " + std::to_string(-brush * 4);
        map.text += points + "BRICK_" + std::to_string(face) + " " + offsets + " " +
                    std::to_string(flags) + "\n";
        map.converted += points + "BRICK_" + std::to_string(face) + " " + offsets + " " +
                         kAlignment[flags & 7] + "\r\n";
      }
      map.text += "}\n";
      map.converted += "}\r\n";
    }
    map.text += "}\n";
    map.converted += "\"target\" \"t" + number + "\"\r\n\"classname\" \"func_wall\"\r\n}\r\n";
  }
  return map;
}

const std::string& LargeMap() {
  static const std::string map = GeneratedMap(2000).text;
  return map;
}

bool Wrapped() {
  const char* wrapper = std::getenv("KORVEL_WRAPPER");
  return wrapper != nullptr && *wrapper != 0;
}

std::vector<std::string> StracePrefix(const std::vector<std::string>& options) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended last, so that it overrides an earlier detect_leaks; LeakSanitizer cannot work under
  // ptrace.
  std::string leaksOff = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  // -f: the calls of every thread, where workers convert maps ahead of their turn.
  std::vector<std::string> prefix = {
      "strace", "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=" + leaksOff};
  prefix.insert(prefix.end(), options.begin(), options.end());
  return prefix;
}

HeldCall::HeldCall(const std::string& call, int nth) : call_(call), nth_(nth) {
  if (::mkfifo((fifos_ / "reached").c_str(), 0600) != 0 ||
      ::mkfifo((fifos_ / "go").c_str(), 0600) != 0) {
    throw std::runtime_error("cannot make the FIFOs of a held call in " + fifos_.path());
  }
  // Open before the tracer starts, so that its opening the other end never waits.
  reached_ = ::open((fifos_ / "reached").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reached_ < 0) throw std::runtime_error("cannot open " + fifos_ / "reached");
}

// Releases first, so that a test that ends early does not leave the call held.
HeldCall::~HeldCall() {
  Release();
  ::close(reached_);
}

std::vector<std::string> HeldCall::Prefix() const {
  return {KORVEL_HOLD, call_, std::to_string(nth_), fifos_ / "reached", fifos_ / "go"};
}

// Returns the tracer's line without its line feed, or "" on end of file, error or 60 seconds
// without data. A line may arrive in pieces, and each wait gets the full time anew.
std::string HeldCall::AwaitHeld() {
  std::string line;
  for (;;) {
    // The tracer writes its line once the call is held; its end without one is the run's end.
    pollfd wanted = {reached_, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, 60'000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "";
    char bytes[512];
    const ssize_t n = ::read(reached_, bytes, sizeof bytes);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return "";
    line.append(bytes, static_cast<std::size_t>(n));
    if (line.back() == '\n') {
      line.pop_back();
      return line;
    }
  }
}

void HeldCall::Release() {
  // The tracer holds the read end open while it lives: without it there is nothing to let go.
  const int go = ::open((fifos_ / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (go < 0) return;
  const char byte = 'g';
  (void)!::write(go, &byte, 1);
  ::close(go);
}

std::string WhyNoHolding() {
  static const std::string why = [] {
    ScratchDir dir;
    HeldCall hold("write", 1);
    RunOptions options;
    options.prefix = hold.Prefix();
    options.killAfterMicroseconds = 60'000'000;
    RunResult run;
    // The run needs its own thread, since it cannot end while its write is held. Release must come
    // before the join, and `run` may be read only after it.
    std::thread version([&] { run = RunKorvel(dir.path(), {"--version"}, options); });
    const std::string reached = hold.AwaitHeld();
    hold.Release();
    version.join();
    if (!reached.empty() && run.status == 0) return std::string();
    return "korvel --version was not held on its first write (status " +
           std::to_string(run.status) + "): " + run.err;
  }();
  return why;
}

const std::vector<std::string> kUnprivilegedPrefix = {"setpriv", "--reuid=65534", "--regid=65534",
                                                      "--clear-groups"};

bool CanRunUnprivileged() {
  if (!HaveProgram("setpriv")) return false;
  ScratchDir dir;
  chmod(dir.path().c_str(), 0755);
  RunOptions options;
  options.prefix = kUnprivilegedPrefix;
  RunResult run = RunKorvel(dir.path(), {}, options);
  // Status and banner together show that korvel itself started, not that setpriv failed with the
  // same status.
  return run.status == 1 && run.out.rfind(kBanner, 0) == 0;
}

}  // namespace korvel::test
