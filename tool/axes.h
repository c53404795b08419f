// The texture axes a compiler gives a five-number face line, which the bracketed-axes form writes
// out: from the face's three points, the base row whose normal lies nearest the face's normal, that
// row's U and V, turned a quarter turn in their own plane when the face's rotation is 90. The
// scales stay out of the axes; every component is -1, 0 or 1.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>

namespace korvel {

struct TextureAxes {
  std::array<std::int8_t, 3> u, v;
};

// The base rows, in order: each row's normal as an axis and a sign, and its U and V.
struct BaseRowAxes {
  int axis, sign;
  TextureAxes axes;
};
inline constexpr int kBaseRows = 6;
inline constexpr BaseRowAxes kBaseRowAxes[kBaseRows] = {
    {2, 1, {{1, 0, 0}, {0, -1, 0}}}, {2, -1, {{1, 0, 0}, {0, -1, 0}}},
    {0, 1, {{0, 1, 0}, {0, 0, -1}}}, {0, -1, {{0, 1, 0}, {0, 0, -1}}},
    {1, 1, {{1, 0, 0}, {0, 0, -1}}}, {1, -1, {{1, 0, 0}, {0, 0, -1}}},
};

// RowOfNormal takes the rows in this order: +z, -z, +x, -x, +y, -y.
static_assert(
    [] {
      for (int row = 0; row < kBaseRows; ++row) {
        const BaseRowAxes& base = kBaseRowAxes[row];
        if (base.axis != (row < 2 ? 2 : row < 4 ? 0 : 1) || base.sign != (row % 2 == 0 ? 1 : -1)) {
          return false;
        }
      }
      return true;
    }(),
    "the rows in pairs of +z, +x, +y, each before its opposite");

// The base row of a face through points p0, p1, p2: the first row whose normal has the greatest
// dot product with n = (p0 - p1) x (p2 - p1), starting from 0 with only a greater one replacing
// it; so ties go to the earlier row and a zero n (three points on a line) takes the first.
// Integer points are exact over their whole range; double ones are those of -k, as written.
int BaseRow(const std::int32_t points[3][3]);
int BaseRow(const double points[3][3]);

namespace detail {

// The base row of a face whose normal is `n`. Of a row and its opposite only one can have a dot
// product above 0, the absolute value of that component: so the rows are taken two by two, +z,
// +x, +y, a later pair only where its component is greater than all before it, and a pair's
// second row where the component is negative (never where it is 0, which only the first pair can
// be, taken by default). Worked out by selects rather than branches, which no guess foresees.
template <typename Number>
[[gnu::always_inline]] constexpr int RowOfNormal(const Number n[3]) {
  const auto size = [](Number along) { return along < 0 ? -along : along; };
  const Number z = size(n[2]), x = size(n[0]), y = size(n[1]);
  const int overZ = x > z;
  const int overBoth = y > (z < x ? x : z);
  const int onX = overZ & ~overBoth, onZ = ~overZ & ~overBoth & 1;
  const int negative = (overBoth & (n[1] < 0)) | (onX & (n[0] < 0)) | (onZ & (n[2] < 0));
  return 4 * overBoth + 2 * onX + negative;
}

// BaseRow with the normal worked out in Number.
template <typename Number, typename Point>
[[gnu::always_inline]] constexpr int RowOf(const Point points[3][3]) {
  Number a[3], b[3];
  for (int i = 0; i < 3; ++i) {
    a[i] = static_cast<Number>(points[0][i]) - static_cast<Number>(points[1][i]);
    b[i] = static_cast<Number>(points[2][i]) - static_cast<Number>(points[1][i]);
  }
  const Number n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                       a[0] * b[1] - a[1] * b[0]};
  return RowOfNormal(n);
}

}  // namespace detail

// BaseRow for points whose every coordinate lies strictly within +-2^30, worked out in 64 bits
// and inline, for the direct face path.
[[gnu::always_inline]] inline int SmallBaseRow(const std::int32_t points[3][3]) {
#ifndef NDEBUG
  for (int p = 0; p < 3; ++p) {
    for (int i = 0; i < 3; ++i) assert(points[p][i] > -(1 << 30) && points[p][i] < (1 << 30));
  }
#endif
  return detail::RowOf<std::int64_t>(points);
}

// A kind of axes: a base row and whether the face is turned (rotation 90, else 0).
inline constexpr int kAxesKinds = kBaseRows * 2;
constexpr int AxesKind(int row, std::int32_t rotation) {
  return row * 2 + (rotation == 90 ? 1 : 0);
}

// The axes of each kind. The turn is in the plane of the row's own axes: with s the index of the
// first non-zero component of the row's U and t that of its V, the new [s] is -old[t] and the new
// [t] is old[s], for U and V alike.
inline constexpr std::array<TextureAxes, kAxesKinds> kTextureAxes = [] {
  constexpr auto firstNonZero = [](const std::array<std::int8_t, 3>& axis) {
    return axis[0] != 0 ? 0 : axis[1] != 0 ? 1 : 2;
  };
  constexpr auto turn = [](std::array<std::int8_t, 3>& axis, int s, int t) {
    const std::int8_t oldS = axis[s];
    axis[s] = static_cast<std::int8_t>(-axis[t]);
    axis[t] = oldS;
  };
  std::array<TextureAxes, kAxesKinds> all{};
  for (int row = 0; row < kBaseRows; ++row) {
    TextureAxes axes = kBaseRowAxes[row].axes;
    all[AxesKind(row, 0)] = axes;
    const int s = firstNonZero(axes.u), t = firstNonZero(axes.v);
    turn(axes.u, s, t);
    turn(axes.v, s, t);
    all[AxesKind(row, 90)] = axes;
  }
  return all;
}();

// What a face line writes of its axes before each offset, "[ Ux Uy Uz " and "[ Vx Vy Vz ", each
// component as "-1", "0" or "1"; padded so that each is copied whole.
struct AxisText {
  char text[16];
  int length;
};
struct AxesText {
  AxisText u, v;
};
inline constexpr std::array<AxesText, kAxesKinds> kAxesText = [] {
  constexpr auto write = [](AxisText& text, const std::array<std::int8_t, 3>& axis) {
    text.text[text.length++] = '[';
    text.text[text.length++] = ' ';
    for (std::int8_t c : axis) {
      if (c < 0) text.text[text.length++] = '-';
      text.text[text.length++] = c == 0 ? '0' : '1';
      text.text[text.length++] = ' ';
    }
  };
  std::array<AxesText, kAxesKinds> all{};
  for (int kind = 0; kind < kAxesKinds; ++kind) {
    write(all[kind].u, kTextureAxes[kind].u);
    write(all[kind].v, kTextureAxes[kind].v);
  }
  return all;
}();

}  // namespace korvel
