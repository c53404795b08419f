// Which form a map is in. Besides the old form, which the conversion reads, there are two new
// ones: the five-number face line "( x y z ) ( x y z ) ( x y z ) texture xOffset yOffset rotation
// xScale yScale", and the bracketed-axes one "( x y z ) ( x y z ) ( x y z ) texture
// [ ux uy uz uOffset ] [ vx vy vz vOffset ] rotation xScale yScale". Both are recognised by one
// scanner, by the token reader's rules but with tokens of any length. Nothing is written or
// changed.
#pragma once

#include <string_view>

#include "common/common.h"
#include "tool/forms_direct.h"

namespace korvel {

enum class FormCheck {
  kConverted,      // every face line in a new form, some (or none) with five numbers
  kBracketedAxes,  // every face line, one at least, in the bracketed-axes form
  kOldForm,        // not wholly in the new forms
  kNoFaceLines,    // no face line at all, and so in every form
  kReadFailed,
};

// How the check reads face lines; every way gives every text the same verdict, and tests turn
// them off to hold them to one another.
struct FormCheckOptions {
  // Face lines written the usual way are judged straight from their bytes (see forms_direct.h).
  bool directFacePath = true;
  // And with wide processors' instructions, where there are.
  bool wideFacePath = WideFormLinesAvailable();
};

// Reads `source` from where it stands to its end; kReadFailed when a file could not be read on
// (see TextSource::Refill). With `textEnd`, where a text read to its end ends (its NUL), else
// nullptr.
FormCheck CheckNewForm(TextSource& source, const char** textEnd = nullptr,
                       const FormCheckOptions& options = {});

// The form of the NUL-terminated `text`.
FormCheck NewFormOf(const char* text, const FormCheckOptions& options = {});

// A number token of a five-number face line: an optional sign, digits with at most one "." among
// or before them, an optional exponent ("e" or "E", an optional sign, digits), no other byte, and
// an integer part that fits in 32 bits as ReadNumber takes it.
bool IsNumberToken(std::string_view token);

// A number token of a bracketed-axes face line: as IsNumberToken's but of any size.
bool IsAxesNumberToken(std::string_view token);

// The tokens of the first face line of `text` (a line whose first token is "("), as the token
// reader splits them, up to a line feed or a comment: 19 in the old form, more in the new ones;
// -1 when there is none, 0 when the text ends within that line. A look, not a verdict.
int FirstFaceTokens(std::string_view text);

}  // namespace korvel
