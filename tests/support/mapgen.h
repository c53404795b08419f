// A generator of large maps in the old face form, the same bytes for the same seed, size and kind:
// a worldspawn holding most brushes, brush entities and point entities, with comments between.
// A plain map holds integers only and LF line ends. A real-like map holds what editors write:
// "-0", fractional coordinates and offsets ("128.5", "0.000000"), CR LF line ends and long
// values (under the 128-character token limit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace korvel::bench {

enum class MapKind { kPlain, kRealLike };

namespace detail {

// splitmix64: fixed arithmetic, so the output never depends on the library's distributions.
struct Random {
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A value in [low, high].
  long Between(long low, long high) {
    return low + static_cast<long>(Next() % static_cast<std::uint64_t>(high - low + 1));
  }
};

inline const char* const kTextures[] = {"BRICK_3",    "FLOOR_1",     "SKY_2",     "METAL_5",
                                        "WOOD1_1",    "+0BUTTON",    "*WATER2",   "COMP1_6",
                                        "TRIM_LONG7", "CRATE0_SIDE", "GROUND1_2", "LIGHT3_8",
                                        "WINDOW02_1", "ROCK4_2",     "DOOR02_7"};
inline const char* const kBrushClasses[] = {"func_door", "func_plat", "func_wall", "trigger_once",
                                            "func_button"};
inline const char* const kPointClasses[] = {"light",       "info_player_start", "monster_army",
                                            "item_health", "weapon_nailgun",    "ambient_drip"};
inline const char* const kExtraKeys[] = {"angle",      "spawnflags", "target",
                                         "targetname", "style",      "wait"};

inline const char* LineEnd(MapKind kind) { return kind == MapKind::kPlain ? "\n" : "\r\n"; }

// A coordinate or offset as an editor may write it: mostly integers, a share of "-0" and of
// fractions, some of them padded with zeros.
inline std::string RealLikeNumber(Random& random, long low, long high) {
  static const char* const kFractions[] = {".5", ".25", ".125", ".000000", ".500000", ".75"};
  long shape = random.Between(0, 9);
  if (shape == 0) return "-0";
  std::string number = std::to_string(random.Between(low, high));
  if (shape <= 3) number += kFractions[random.Between(0, std::size(kFractions) - 1)];
  return number;
}

inline void Brush(Random& random, std::string& out, MapKind kind = MapKind::kPlain) {
  const bool plain = kind == MapKind::kPlain;
  out += "{";
  out += LineEnd(kind);
  for (int face = 0; face < 6; ++face) {
    for (int point = 0; point < 3; ++point) {
      out += "( ";
      for (int axis = 0; axis < 3; ++axis) {
        out += plain ? std::to_string(random.Between(-4096, 4096))
                     : RealLikeNumber(random, -4096, 4096);
        out += ' ';
      }
      out += ") ";
    }
    out += kTextures[random.Between(0, std::size(kTextures) - 1)];
    for (int offset = 0; offset < 2; ++offset) {
      out += ' ';
      out += plain ? std::to_string(random.Between(-256, 256)) : RealLikeNumber(random, -256, 256);
    }
    out += ' ';
    out += std::to_string(random.Between(0, 7));
    out += LineEnd(kind);
  }
  out += "}";
  out += LineEnd(kind);
}

inline void Pair(std::string& out, const std::string& key, const std::string& value,
                 MapKind kind = MapKind::kPlain) {
  out += '"';
  out += key;
  out += "\" \"";
  out += value;
  out += '"';
  out += LineEnd(kind);
}

// A value of `length` characters, such as a list of texture files or a message.
inline std::string LongValue(Random& random, long length) {
  static const char* const kWords[] = {"gfx/base.wad", "gfx/metal.wad", "textures/wizard.wad",
                                       "gfx/start.wad", "tex/custom_e1.wad"};
  std::string value;
  while (static_cast<long>(value.size()) < length) {
    if (!value.empty()) value += ';';
    value += kWords[random.Between(0, std::size(kWords) - 1)];
  }
  value.resize(static_cast<std::size_t>(length));
  return value;
}

inline void PointEntity(Random& random, std::string& out, MapKind kind = MapKind::kPlain) {
  const bool plain = kind == MapKind::kPlain;
  out += "{";
  out += LineEnd(kind);
  Pair(out, "classname", kPointClasses[random.Between(0, std::size(kPointClasses) - 1)], kind);
  // The plain map's origin keeps the expression it was first generated with, whose order of
  // evaluation fixed its bytes.
  std::string origin = plain ? std::to_string(random.Between(-4096, 4096)) + " " +
                                   std::to_string(random.Between(-4096, 4096)) + " " +
                                   std::to_string(random.Between(-4096, 4096))
                             : RealLikeNumber(random, -4096, 4096) + " " +
                                   RealLikeNumber(random, -4096, 4096) + " " +
                                   RealLikeNumber(random, -4096, 4096);
  Pair(out, "origin", origin, kind);
  // 3 to 6 pairs in all.
  long extra = random.Between(1, 4);
  for (long i = 0; i < extra; ++i) {
    Pair(out, kExtraKeys[random.Between(0, std::size(kExtraKeys) - 1)],
         std::to_string(random.Between(0, 300)), kind);
  }
  if (!plain && random.Between(0, 3) == 0) {
    Pair(out, "message", LongValue(random, random.Between(40, 127)), kind);
  }
  out += "}";
  out += LineEnd(kind);
}

inline void BrushEntity(Random& random, std::string& out, MapKind kind = MapKind::kPlain) {
  out += "{";
  out += LineEnd(kind);
  Pair(out, "classname", kBrushClasses[random.Between(0, std::size(kBrushClasses) - 1)], kind);
  Pair(out, "target", std::string("t").append(std::to_string(random.Between(1, 999))), kind);
  long brushes = random.Between(1, 4);
  for (long i = 0; i < brushes; ++i) Brush(random, out, kind);
  out += "}";
  out += LineEnd(kind);
}

}  // namespace detail

// A map of at least `bytes` bytes (a little more: the last entity is written whole).
inline std::string GenerateMap(std::uint64_t seed, std::size_t bytes,
                               MapKind kind = MapKind::kPlain) {
  using namespace detail;
  Random random{seed};
  std::string out;
  out.reserve(bytes + 4096);
  const char* lineEnd = LineEnd(kind);
  // The worldspawn takes about three quarters of the size; the other entities share the rest.
  out += "// generated map, seed ";
  out += std::to_string(seed);
  out += lineEnd;
  out += "{";
  out += lineEnd;
  Pair(out, "classname", "worldspawn", kind);
  Pair(out, "wad", kind == MapKind::kPlain ? "gfx/base.wad" : LongValue(random, 120), kind);
  Pair(out, "message", "Generated test level", kind);
  for (long i = 0; out.size() < bytes * 3 / 4; ++i) {
    if (random.Between(0, 15) == 0) {
      out += "// brush ";
      out += std::to_string(i);
      out += lineEnd;
    }
    Brush(random, out, kind);
  }
  out += "}";
  out += lineEnd;
  while (out.size() < bytes) {
    if (random.Between(0, 2) == 0) {
      BrushEntity(random, out, kind);
    } else {
      PointEntity(random, out, kind);
    }
    if (random.Between(0, 7) == 0) {
      out += "// entity";
      out += lineEnd;
    }
  }
  return out;
}

}  // namespace korvel::bench
