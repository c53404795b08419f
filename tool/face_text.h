// The flags table both face paths write from: the token-by-token path in conversion.cpp and the
// direct one in face_direct.cpp convert a face line's flags through these same entries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvel {

// The rotation and scales for each value of the flags' three low bits. Bit 0 turns the texture a
// quarter turn; the mirror bits then trade axes.
struct FlagAlignment {
  std::int32_t rotation, xScale, yScale;
};
inline constexpr FlagAlignment kFlagAlignment[8] = {{0, 1, 1},    {90, -1, 1}, {0, -1, 1},
                                                    {90, -1, -1}, {0, 1, -1},  {90, 1, 1},
                                                    {0, -1, -1},  {90, 1, -1}};

// The same as written at the end of a face line, padded so that each is copied whole.
struct FlagSuffix {
  char text[16];
  int length;
};
inline constexpr std::array<FlagSuffix, 8> kFlagSuffix = [] {
  std::array<FlagSuffix, 8> all{};
  for (std::size_t flags = 0; flags < all.size(); ++flags) {
    FlagSuffix& suffix = all[flags];
    const FlagAlignment& a = kFlagAlignment[flags];
    for (std::int32_t number : {a.rotation, a.xScale, a.yScale}) {
      suffix.text[suffix.length++] = ' ';
      if (number < 0) suffix.text[suffix.length++] = '-';
      number = number < 0 ? -number : number;
      if (number >= 10) suffix.text[suffix.length++] = static_cast<char>('0' + number / 10);
      suffix.text[suffix.length++] = static_cast<char>('0' + number % 10);
    }
    suffix.text[suffix.length++] = '\r';
    suffix.text[suffix.length++] = '\n';
  }
  return all;
}();

// The same as keep-layout writes them in place of the flags token, padded so that each is copied
// whole.
inline constexpr std::array<FlagSuffix, 8> kFlagText = [] {
  std::array<FlagSuffix, 8> all{};
  for (std::size_t flags = 0; flags < all.size(); ++flags) {
    const FlagSuffix& suffix = kFlagSuffix[flags];
    // Without the space before the rotation and the line end.
    for (int i = 1; i < suffix.length - 2; ++i) all[flags].text[i - 1] = suffix.text[i];
    all[flags].length = suffix.length - 3;
  }
  return all;
}();

}  // namespace korvel
