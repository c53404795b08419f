// Entity and brush conversion: reads entities through the token reader and writes them, converted,
// to outputFile. Face lines go from "( x y z ) x3 texture xOffset yOffset flags" to
// "( x y z ) x3 texture xOffset yOffset rotation xScale yScale"; each entity's pairs follow its
// brushes, last read first.
#pragma once

#include <cstdint>
#include <string>

#include "common/common.h"

namespace korvel {

inline constexpr int kTextureNameSize = 128;

struct KeyValuePair {
  KeyValuePair* next;
  std::string key;
  std::string value;
};

struct EntityRecord {
  KeyValuePair* pairs;  // the last pair read first
};

struct BrushFace {
  std::int32_t points[3][3];
  char textureName[kTextureNameSize];  // kept whole, up to the token reader's 127 characters
  std::int32_t xOffset, yOffset;
  std::int32_t rotation;
  std::int32_t xScale, yScale;
};

extern TextWriter outputFile;
extern EntityRecord currentEntity;

// Reads and writes one entity: 1 when one was converted, 0 when the text holds no further
// entity, -1 when one of its brushes was malformed (nothing more is written for it).
int ParseEntity();

// Reads the value of the pair whose key is the current token (it must stand on the same line)
// and adds the pair to currentEntity.
void ParsePair();

// Reads the brush whose "{" has just been read and writes it converted; false when a face line
// is malformed (a point not between "(" and ")", or a number outside 32 bits).
bool ConvertBrush();

// Reads a decimal integer the way the map format does: leading whitespace, one sign, the digits
// up to the first other byte (none reads as 0). False when it does not fit in 32 bits.
bool ReadNumber(const char* text, std::int32_t* value);

}  // namespace korvel
