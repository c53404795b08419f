#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace korvel::test {
namespace {

const char kBanner[] = "KORVEL (V29)\nFace alignment converter, by the korvel team\n";

TEST(EndToEnd, ConvertsOneMapAndKeepsTheBackup) {
  ScratchDir dir;
  const std::string map = "{\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 1\n}\n}\n";
  WriteFile(dir / "a.map", map);
  RunResult run = RunKorvel(dir.path(), {"a.map"});
  EXPECT_EQ(run.out, std::string(kBanner) + "--------------\na.map\n    1 entities\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Snapshot(dir.path()),
            (std::map<std::string, std::string>{
                {"a.map", "{\r\n{\r\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) WALL 4 8 90 -1 1\r\n}\r\n}\r\n"},
                {"a.old", map}}));
}

}  // namespace
}  // namespace korvel::test
