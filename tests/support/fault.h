// Shared pieces of the fault tests: maps and what earlier runs leave, generated large maps, and
// the ways of running korvel under a tracer or as another user.
#pragma once

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace korvel::test {

// Other maps for the fault tests, beside kMap and kConverted.
inline const std::string kOtherMap =  // one entity
    "{\n\"classname\" \"info_player_start\"\n}\n";
inline const std::string kOtherConverted = "{\r\n\"classname\" \"info_player_start\"\r\n}\r\n";
inline const std::string kMalformedMap =  // its brush has a face line without "("
    "{\n{\n( 0 0 0 ) ( 1 0 0 ) 0 1 0 ) WALL 0 0 0\n}\n}\n";
// What an earlier run left: half a conversion at a temporary name, a backup.
inline const std::string kStale = "half a conversion from a run that was cut off";
inline const std::string kPrevious = "the backup an earlier run made\n";

struct GeneratedText {
  std::string text;
  std::string converted;
};
// A map of `entities` entities, each with two pairs and three brushes of six faces that use
// every flags value, with its conversion worked out independently of korvel.
GeneratedText GeneratedMap(int entities);
// GeneratedMap(2000): a map whose conversion is about 2.3 MB, so writing it needs more than one
// block.
const std::string& LargeMap();

// True when $KORVEL_WRAPPER runs korvel under another program, whose own system calls and files
// would then meet the faults meant for korvel's.
bool Wrapped();

// The words that run korvel under strace with `options` (which make calls fail, say). The leak
// checker of a sanitized build cannot work under a tracer, so it is turned off for that run.
std::vector<std::string> StracePrefix(const std::vector<std::string>& options);

// A run held on entering one system call while the test acts, through the tests' own tracer
// (support/hold.cpp): the handshake of the race tests. Make one per run, start the run with
// Prefix(), wait in AwaitHeld(), act, then Release().
class HeldCall {
 public:
  // Holds the `nth` call of `call` in any one thread of the run, each thread counted from its
  // start as strace's inject=CALL:when=N counts.
  HeldCall(const std::string& call, int nth);
  ~HeldCall();  // lets the call go on if it is still held
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;

  // The words that run korvel under the hold, for RunOptions::prefix.
  std::vector<std::string> Prefix() const;
  // Waits until the run is held and names the call it is held on ("fsync(3) on /path/a.tmp");
  // "" when the run ended without making it, or after a minute.
  std::string AwaitHeld();
  // Lets the held call go on; nothing when it is not held.
  void Release();

 private:
  ScratchDir fifos_;
  std::string call_;
  int nth_;
  int reached_ = -1;  // the read end of fifos_/reached
};

// "" when korvel can be held on a system call here, else why not.
std::string WhyNoHolding();

// The words that run korvel as an unprivileged user (for root, to whom permissions mean nothing).
extern const std::vector<std::string> kUnprivilegedPrefix;
// True when korvel can be run through kUnprivilegedPrefix here.
bool CanRunUnprivileged();

}  // namespace korvel::test
