// A generator of large maps in the old face form, the same bytes for the same seed and size: a
// worldspawn holding most brushes, brush entities and point entities, with comments between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace korvel::bench {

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

inline void Brush(Random& random, std::string& out) {
  out += "{\n";
  for (int face = 0; face < 6; ++face) {
    for (int point = 0; point < 3; ++point) {
      out += "( ";
      for (int axis = 0; axis < 3; ++axis) {
        out += std::to_string(random.Between(-4096, 4096));
        out += ' ';
      }
      out += ") ";
    }
    out += kTextures[random.Between(0, std::size(kTextures) - 1)];
    out += ' ';
    out += std::to_string(random.Between(-256, 256));
    out += ' ';
    out += std::to_string(random.Between(-256, 256));
    out += ' ';
    out += std::to_string(random.Between(0, 7));
    out += '\n';
  }
  out += "}\n";
}

inline void Pair(std::string& out, const std::string& key, const std::string& value) {
  out += '"';
  out += key;
  out += "\" \"";
  out += value;
  out += "\"\n";
}

inline void PointEntity(Random& random, std::string& out) {
  out += "{\n";
  Pair(out, "classname", kPointClasses[random.Between(0, std::size(kPointClasses) - 1)]);
  Pair(out, "origin",
       std::to_string(random.Between(-4096, 4096)) + " " +
           std::to_string(random.Between(-4096, 4096)) + " " +
           std::to_string(random.Between(-4096, 4096)));
  // 3 to 6 pairs in all.
  long extra = random.Between(1, 4);
  for (long i = 0; i < extra; ++i) {
    Pair(out, kExtraKeys[random.Between(0, std::size(kExtraKeys) - 1)],
         std::to_string(random.Between(0, 300)));
  }
  out += "}\n";
}

inline void BrushEntity(Random& random, std::string& out) {
  out += "{\n";
  Pair(out, "classname", kBrushClasses[random.Between(0, std::size(kBrushClasses) - 1)]);
  Pair(out, "target", std::string("t").append(std::to_string(random.Between(1, 999))));
  long brushes = random.Between(1, 4);
  for (long i = 0; i < brushes; ++i) Brush(random, out);
  out += "}\n";
}

}  // namespace detail

// A map of at least `bytes` bytes (a little more: the last entity is written whole).
inline std::string GenerateMap(std::uint64_t seed, std::size_t bytes) {
  using namespace detail;
  Random random{seed};
  std::string out;
  out.reserve(bytes + 4096);
  // The worldspawn takes about three quarters of the size; the other entities share the rest.
  out += "// generated map, seed ";
  out += std::to_string(seed);
  out += "\n{\n";
  Pair(out, "classname", "worldspawn");
  Pair(out, "wad", "gfx/base.wad");
  Pair(out, "message", "Generated test level");
  for (long i = 0; out.size() < bytes * 3 / 4; ++i) {
    if (random.Between(0, 15) == 0) {
      out += "// brush ";
      out += std::to_string(i);
      out += '\n';
    }
    Brush(random, out);
  }
  out += "}\n";
  while (out.size() < bytes) {
    if (random.Between(0, 2) == 0) {
      BrushEntity(random, out);
    } else {
      PointEntity(random, out);
    }
    if (random.Between(0, 7) == 0) out += "// entity\n";
  }
  return out;
}

}  // namespace korvel::bench
