#include <gtest/gtest.h>

#include "common/platform.h"

namespace korvel::platform {
namespace {

// The matching that expands "*" and "?" in Windows arguments; the listing itself needs Windows.
TEST(Wildcard, MatchesAsWindowsNamesDo) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.map", "e1m1.map", true},
      {"*.map", "E1M1.MAP", true},    // either case
      {"*.map", "e1m1.mapx", false},  // no short-name match
      {"*.map", "e1m1.map.old", false},
      {"*.map", ".map", true},  // "*" may take nothing
      {"*", "anything at all", true},
      {"e?m1.map", "e1m1.map", true},
      {"e?m1.map", "em1.map", false},  // "?" takes exactly one character
      {"e?m1.map", "e12m1.map", false},
      {"caf?.map", "caf\xc3\xa9.map", true},  // one character of two UTF-8 bytes
      {"*a*b*", "xaybz", true},
      {"*a*b*", "xbya", false},
      {"*.*.map", "a.b.map", true},
      {"a*", "", false},
      {"*", "", true},
      {"map", "map", true},
      {"map", "maps", false},
      {"*ab", "aab", true},  // the star has to give back what the literal needs
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesWildcard(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace korvel::platform
