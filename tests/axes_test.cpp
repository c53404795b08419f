// The base row of a face and each row's axes, unturned and turned, without a conversion around
// them.
#include "tool/axes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace korvel {
namespace {

std::string Text(const AxisText& axis) { return std::string(axis.text, axis.length); }

struct AxesCase {
  const char* what;
  std::int32_t points[3][3];
  int row;
};

// Each row's normal from points in one winding and then the other, ties, a face without a normal,
// and coordinates whose normal does not fit in 64 bits.
TEST(TextureAxes, BaseRowOfIntegerPoints) {
  constexpr std::int32_t kMost = 2147483647, kLeast = -2147483647 - 1;
  const AxesCase cases[] = {
      {"up", {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}}, 0},
      {"down", {{0, 1, 0}, {0, 0, 0}, {1, 0, 0}}, 1},
      {"east", {{0, 1, 0}, {0, 0, 0}, {0, 0, 1}}, 2},
      {"west", {{0, 0, 1}, {0, 0, 0}, {0, 1, 0}}, 3},
      {"north", {{0, 0, 1}, {0, 0, 0}, {1, 0, 0}}, 4},
      {"south", {{1, 0, 0}, {0, 0, 0}, {0, 0, 1}}, 5},
      {"off the axes, nearest -y", {{64, -32, 16}, {-16, -64, -8}, {-80, -96, 48}}, 5},
      {"tie of +z and +x", {{0, 1, 0}, {0, 0, 0}, {-1, 0, 1}}, 0},
      {"tie of +x and +y", {{0, 0, 1}, {0, 0, 0}, {1, -1, 0}}, 2},
      {"tie of -z and -x", {{-1, 0, 1}, {0, 0, 0}, {0, 1, 0}}, 1},
      {"tie of -x and -y and +z", {{0, 1, 1}, {0, 0, 0}, {-1, 1, 0}}, 0},
      {"three points on a line", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, 0},
      {"three points alike", {{7, -7, 7}, {7, -7, 7}, {7, -7, 7}}, 0},
      {"normal of 2^64", {{kMost, kLeast, 0}, {kLeast, kLeast, 0}, {kLeast, kMost, 0}}, 0},
      {"same, turned over", {{kLeast, kMost, 0}, {kLeast, kLeast, 0}, {kMost, kLeast, 0}}, 1},
      {"products of 2^64 that cancel",
       {{0, kMost, kMost}, {0, kLeast, kLeast}, {0, kMost, kMost - 1}},
       3},
  };
  for (const AxesCase& c : cases) {
    EXPECT_EQ(BaseRow(c.points), c.row) << c.what;
    double asDoubles[3][3];
    for (int p = 0; p < 3; ++p) {
      for (int i = 0; i < 3; ++i) asDoubles[p][i] = c.points[p][i];
    }
    // Doubles round the largest normals, but never so far as to change a row here.
    EXPECT_EQ(BaseRow(asDoubles), c.row) << c.what << ", in doubles";
  }
}

TEST(TextureAxes, BaseRowOfFractions) {
  // As written the normal is (1.5, 0, 1), +x; cut to integers it would be (1, 0, 1), a tie won by
  // +z.
  const double tilted[3][3] = {{0, 1, 0}, {0, 0, 0}, {-1, 0, 1.5}};
  EXPECT_EQ(BaseRow(tilted), 2);
  const double slim[3][3] = {{0, 0, 0}, {0.25, 0, 0}, {0, 0.5, 0}};  // n = (0, 0, -0.125)
  EXPECT_EQ(BaseRow(slim), 1);
}

TEST(TextureAxes, EachRowAndTurn) {
  struct Expected {
    const char* u;
    const char* v;
  };
  // Row by row, unturned then turned a quarter.
  const Expected expected[kAxesKinds] = {
      {"[ 1 0 0 ", "[ 0 -1 0 "}, {"[ 0 1 0 ", "[ 1 0 0 "},  // +z
      {"[ 1 0 0 ", "[ 0 -1 0 "}, {"[ 0 1 0 ", "[ 1 0 0 "},  // -z
      {"[ 0 1 0 ", "[ 0 0 -1 "}, {"[ 0 0 1 ", "[ 0 1 0 "},  // +x
      {"[ 0 1 0 ", "[ 0 0 -1 "}, {"[ 0 0 1 ", "[ 0 1 0 "},  // -x
      {"[ 1 0 0 ", "[ 0 0 -1 "}, {"[ 0 0 1 ", "[ 1 0 0 "},  // +y
      {"[ 1 0 0 ", "[ 0 0 -1 "}, {"[ 0 0 1 ", "[ 1 0 0 "},  // -y
  };
  for (int row = 0; row < kBaseRows; ++row) {
    for (std::int32_t rotation : {0, 90}) {
      const int kind = AxesKind(row, rotation);
      EXPECT_EQ(Text(kAxesText[kind].u), expected[kind].u) << row << " " << rotation;
      EXPECT_EQ(Text(kAxesText[kind].v), expected[kind].v) << row << " " << rotation;
      // The turn keeps U and V apart, unit and square to each other.
      const TextureAxes& axes = kTextureAxes[kind];
      int dot = 0, uLength = 0, vLength = 0;
      for (int i = 0; i < 3; ++i) {
        dot += axes.u[i] * axes.v[i];
        uLength += axes.u[i] * axes.u[i];
        vLength += axes.v[i] * axes.v[i];
      }
      EXPECT_EQ(dot, 0);
      EXPECT_EQ(uLength, 1);
      EXPECT_EQ(vLength, 1);
    }
  }
}

}  // namespace
}  // namespace korvel
