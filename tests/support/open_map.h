// For in-process tests: a map opened for reading as a run opens it, with its identity and length.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/common.h"

namespace korvel::test {

struct OpenMap {
  platform::File file;
  platform::PathInfo identity;
  std::int64_t length = 0;
};

inline OpenMap OpenForReading(const std::string& path) {
  OpenMap map;
  map.file = OpenInputFile(path.c_str());
  int error = 0;
  EXPECT_TRUE(platform::Describe(map.file, &map.identity, &error));
  map.length = FileLength(map.file);
  return map;
}

}  // namespace korvel::test
