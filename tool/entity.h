// The records of entity and brush conversion (EntityConverter's ParseEntity, ParsePair,
// ConvertBrush, in conversion.h): entities are read through the token reader and written,
// converted, to the conversion's outputFile. Face lines go
// from "( x y z ) x3 texture xOffset yOffset flags" to
// "( x y z ) x3 texture xOffset yOffset rotation xScale yScale"; each entity's pairs follow its
// brushes, last read first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

inline constexpr int kTextureNameSize = 128;

// A pair as it is written, "\"key\" \"value\"" and CR LF: where that text stands in its
// entity's text.
struct KeyValuePair {
  std::uint32_t offset;
  std::uint32_t length;
};

// The pairs of the entity being read, in the order read (they are written last first). Both are
// kept from one entity to the next, so a map allocates only for its largest entity.
struct EntityRecord {
  std::vector<KeyValuePair> pairs;
  std::vector<char> text;  // the pairs' written text, up to the end of the last pair

  std::size_t TextUsed() const {
    return pairs.empty() ? 0 : pairs.back().offset + pairs.back().length;
  }
};

struct BrushFace {
  std::int32_t points[3][3];
  char textureName[kTextureNameSize];  // kept whole, up to the token reader's 127 characters
  std::int32_t xOffset, yOffset;
  std::int32_t rotation;
  std::int32_t xScale, yScale;
};

// Reads a decimal integer the way the map format does: leading whitespace, one sign, the digits
// up to the first other byte (none reads as 0). False when it does not fit in 32 bits.
bool ReadNumber(const char* text, std::int32_t* value);

}  // namespace korvel
