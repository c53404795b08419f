// Recognises a map already in the new form: the whole text reads as entities whose every face
// line is "( x y z ) ( x y z ) ( x y z ) texture xOffset yOffset rotation xScale yScale", by the
// token reader's rules but with tokens of any length. Nothing is written or changed.
#pragma once

#include <string_view>

#include "common/common.h"

namespace korvel {

enum class FormCheck { kConverted, kNotConverted, kReadFailed };

// Reads `source` from where it stands to its end. A text without face lines is in the new form;
// kReadFailed when a file could not be read on (see TextSource::Refill).
FormCheck CheckConvertedText(TextSource& source);

// True when the NUL-terminated `text` is wholly in the new form.
bool IsConvertedText(const char* text);

// A number token of a new-form face line: an optional sign, digits with at most one "." among or
// before them, an optional exponent ("e" or "E", a sign, digits), no other byte, and an integer
// part that fits in 32 bits as ReadNumber takes it.
bool IsNumberToken(std::string_view token);

}  // namespace korvel
