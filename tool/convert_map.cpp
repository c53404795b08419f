// One open map converted into the conversion's output: it prints nothing and names no file.
#include "tool/convert_map.h"

#include <algorithm>

#include "tool/forms.h"

namespace korvel {

namespace {

// ConvertEntities with a token too large given back as -1, its line in *tooLargeLine, rather than
// made fatal at once: a map already in the new form may hold such tokens.
int ConvertEntitiesPastTokenLimit(Conversion& conversion, int* tooLargeLine) {
  struct Deferral {
    explicit Deferral(Conversion& c) : conversion(c) {
      conversion.reader.tokenLimitDeferred = true;
    }
    ~Deferral() { conversion.reader.tokenLimitDeferred = false; }
    Conversion& conversion;
  } deferral(conversion);
  try {
    return conversion.ConvertEntities();
  } catch (const TokenTooLargeExit& tooLarge) {
    *tooLargeLine = tooLarge.line;
    return -1;
  }
}

}  // namespace

std::string StartOf(platform::File& file, std::size_t most) {
  std::string text(most, '\0');
  int error = 0;
  text.resize(platform::ReadAt(file, 0, text.data(), most, &error));
  text.resize(std::min(text.size(), text.find('\0')));
  return text;
}

MapOutcome ConvertOpenMap(Conversion& conversion, platform::File& map, std::int64_t length,
                          const platform::PathInfo& mapInfo, std::string_view whole) {
  conversion.source.OpenFile(map, length, mapInfo, whole);
  // However the conversion ends, nothing reads the map after it: the caller closes it.
  struct ReadingEnds {
    ~ReadingEnds() { source.Stop(); }
    TextSource& source;
  } readingEnds{conversion.source};
  conversion.BeginSourceTokens();
  conversion.bracketedAxes = false;
  int tooLargeLine = 0;
  int result = ConvertEntitiesPastTokenLimit(conversion, &tooLargeLine);
  // What is met from here on is told after a failure of the writes made during the conversion.
  conversion.outputFile.Settle();
  if (result == -1) {
    // Only a map that fails the old form pays for this look.
    FormCheck form =
        conversion.source.Rewind() ? CheckNewForm(conversion.source) : FormCheck::kReadFailed;
    if (form == FormCheck::kReadFailed) conversion.ReadFailure();
    conversion.bracketedAxes = form == FormCheck::kBracketedAxes;
    if (form == FormCheck::kConverted || conversion.bracketedAxes ||
        (form == FormCheck::kNoFaceLines && tooLargeLine != 0)) {
      return MapOutcome::kAlreadyConverted;
    }
  } else {
    // A text that ends at a NUL byte is refused where more than NUL bytes follow: they would go.
    conversion.nulAt = -1;
    if (conversion.source.AfterText(conversion.reader.tokenCursor, &conversion.nulAt) ==
            TextSource::Fill::kFailed ||
        conversion.source.Finish() == TextSource::Fill::kFailed) {
      conversion.ReadFailure();
    }
    if (conversion.nulAt >= 0) return MapOutcome::kHoldsNul;
    // Only a conversion as long as the map may be the map itself, and then it is left as it is.
    if (conversion.outputFile.Length() == length && ConvertsToItself(map, length, mapInfo)) {
      return MapOutcome::kAlreadyConverted;
    }
  }
  if (tooLargeLine != 0) FailTokenTooLarge(tooLargeLine);
  return result == -1 ? MapOutcome::kMalformed : MapOutcome::kConverted;
}

bool ConvertsToItself(platform::File& map, std::int64_t length, const platform::PathInfo& mapInfo) {
  Conversion again;
  again.source.SetOverlap(false);
  again.outputFile.SetOverlap(false);
  again.outputFile.OpenComparing(map);
  again.source.OpenFile(map, length, mapInfo);
  again.BeginSourceTokens();
  // Whatever this reading meets, the conversion itself meets and tells.
  const QuietFatalErrors quiet;
  int tooLargeLine = 0;
  try {
    const int result = ConvertEntitiesPastTokenLimit(again, &tooLargeLine);
    // The old form cannot read a token past its limit, which the new forms read.
    if (tooLargeLine != 0) return true;
    if (result != 0) return false;
    again.outputFile.Flush();
  } catch (const FatalErrorExit&) {
    return false;
  }
  return again.outputFile.ComparedSame(length);
}

}  // namespace korvel
