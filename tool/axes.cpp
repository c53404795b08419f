// The base row of a face from its points, exactly over 32-bit integers or in double precision.
#include "tool/axes.h"

namespace korvel {

namespace {

// Differences of 32-bit coordinates take 33 bits and the normal's components 67: integer points
// are worked out in 128 bits.
__extension__ typedef __int128 Wide;  // NOLINT(modernize-use-using)

}  // namespace

int BaseRow(const std::int32_t points[3][3]) { return detail::RowOf<Wide>(points); }
int BaseRow(const double points[3][3]) { return detail::RowOf<double>(points); }

}  // namespace korvel
