// Recognises a map already in the new form: the whole text reads as entities whose every face
// line is "( x y z ) ( x y z ) ( x y z ) texture xOffset yOffset rotation xScale yScale", by the
// token reader's rules but with tokens of any length. Nothing is written or changed.
#pragma once

#include <string_view>

namespace korvel {

// True when the NUL-terminated `text` is wholly in the new form. A text without face lines is.
bool IsConvertedText(const char* text);

// A number token of a new-form face line: an optional sign, digits with at most one "." among or
// before them, no other byte, and an integer part that fits in 32 bits as ReadNumber takes it.
bool IsNumberToken(std::string_view token);

}  // namespace korvel
