#include "tool/axes.h"

namespace korvel {

namespace {

// Differences of 32-bit coordinates take 33 bits and the normal's components 67: integer points
// are worked out in 128 bits.
__extension__ typedef __int128 Wide;  // NOLINT(modernize-use-using)

template <typename Number, typename Point>
int RowOf(const Point points[3][3]) {
  Number a[3], b[3];
  for (int i = 0; i < 3; ++i) {
    a[i] = static_cast<Number>(points[0][i]) - static_cast<Number>(points[1][i]);
    b[i] = static_cast<Number>(points[2][i]) - static_cast<Number>(points[1][i]);
  }
  const Number n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                       a[0] * b[1] - a[1] * b[0]};
  int best = 0;
  Number greatest = 0;
  for (int row = 0; row < kBaseRows; ++row) {
    const Number along = n[kBaseRowAxes[row].axis];
    const Number dot = kBaseRowAxes[row].sign > 0 ? along : -along;
    if (dot > greatest) {
      greatest = dot;
      best = row;
    }
  }
  return best;
}

}  // namespace

int BaseRow(const std::int32_t points[3][3]) { return RowOf<Wide>(points); }
int BaseRow(const double points[3][3]) { return RowOf<double>(points); }

}  // namespace korvel
