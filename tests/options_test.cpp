#include "tool/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

// The options of the command line `words`, which must outlive them (the maps point into them).
Options Read(std::vector<std::string>& words) {
  std::vector<char*> argv = {const_cast<char*>("korvel")};
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return ReadOptions(static_cast<int>(argv.size() - 1), argv.data());
}

// Started from Explorer (a console of its own), a folder dropped on korvel.exe is walked as with
// -r and the run waits for Enter; from a shell or a script the options stay as typed, so a
// folder named without -r is the fatal error it always was and nothing waits.
TEST(Console, WhatFollowsFromOwningTheConsole) {
  struct Case {
    mutable std::vector<std::string> words;
    bool ownsConsole;
    bool recursive;
    bool waits;
  };
  const Case cases[] = {
      {{"my maps"}, true, true, true},
      {{"my maps"}, false, false, false},
      {{"e1.map", "e2.map"}, true, true, true},
      {{"-r", "maps"}, false, true, false},
      {{"-r", "maps"}, true, true, true},
      {{}, true, true, true},  // a double click: the usage stays on the screen until read
      {{"-n", "maps"}, false, false, false},
  };
  for (const Case& c : cases) {
    Options options = Read(c.words);
    const std::vector<const char*> before = options.maps;
    const bool dryRun = options.dryRun;
    TakeConsole(&options, c.ownsConsole);
    SCOPED_TRACE(testing::Message() << (c.words.empty() ? "(no argument)" : c.words.back())
                                    << (c.ownsConsole ? ", own console" : ", shared console"));
    EXPECT_EQ(options.recursive, c.recursive);
    EXPECT_EQ(options.waitForEnter, c.waits);
    EXPECT_EQ(options.maps, before);
    EXPECT_EQ(options.dryRun, dryRun);
    EXPECT_EQ(options.action, Options::Action::kConvert);
  }
  EXPECT_STREQ(kPressEnterText, "Press Enter to close this window.\n");
}

// -b in each of its spellings, alone and bundled; it leaves the layout and the maps to the
// other options.
TEST(Options, Bracketed) {
  struct Case {
    mutable std::vector<std::string> words;
    bool bracketed, keepLayout;
  };
  const Case cases[] = {
      {{"-b", "a.map"}, true, false},      {{"--bracketed", "a.map"}, true, false},
      {{"--br", "a.map"}, true, false},    {{"-kb", "a.map"}, true, true},
      {{"a.map", "-b", "-k"}, true, true}, {{"--", "-b", "a.map"}, false, false},
      {{"a.map"}, false, false},
  };
  for (const Case& c : cases) {
    const Options options = Read(c.words);
    SCOPED_TRACE(c.words[0]);
    EXPECT_EQ(options.action, Options::Action::kConvert);
    EXPECT_EQ(options.bracketed, c.bracketed);
    EXPECT_EQ(options.keepLayout, c.keepLayout);
    EXPECT_EQ(std::string(options.maps.back()), "a.map");
  }
  std::vector<std::string> glued = {"--bracketed=1", "a.map"};
  EXPECT_EQ(Read(glued).action, Options::Action::kWrongOption);
}

}  // namespace
}  // namespace korvel
