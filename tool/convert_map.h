// One open map converted into the conversion's output file, and the looks at a map's text that the
// cycle, the refusals and the workers ahead of the turns share. Prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/common.h"
#include "tool/conversion.h"

namespace korvel {

enum class MapOutcome { kConverted, kMalformed, kAlreadyConverted, kHoldsNul };

// Converts the map open as `map` (`length` bytes, as `mapInfo` describes it) into
// conversion.outputFile, which is open. kAlreadyConverted also for a map whose conversion would
// give back exactly its own bytes; kHoldsNul when its text ended at a NUL byte with more than NUL
// bytes after it (conversion.nulAt tells where). Fatal errors propagate: one that the reading
// meets ("File read failure", the output file removed), and one of the old form's, a token too
// large only once the text proved not to be in the new form. Prints nothing. `whole`, where a
// look read the whole map already, is its bytes (see TextSource::OpenFile).
MapOutcome ConvertOpenMap(Conversion& conversion, platform::File& map, std::int64_t length,
                          const platform::PathInfo& mapInfo, std::string_view whole = {});

// Whether the default conversion of the map open as `map` would give back exactly its `length`
// bytes (only a map without face lines can, and its keep-layout conversion then does too), or
// fails only for a token past the old form's limit (a map without face lines is then in the new
// form). Both layouts judge a map by it, so that they say the same. Prints nothing.
bool ConvertsToItself(platform::File& map, std::int64_t length, const platform::PathInfo& mapInfo);

// Up to `most` bytes of the open file from its start, as far as its text goes (to a NUL).
std::string StartOf(platform::File& file, std::size_t most);

// While it stands, a fatal error on this thread prints nothing: a reading made only to look at
// a map, whose errors the conversion itself meets and tells.
struct QuietFatalErrors {
  QuietFatalErrors() : before(fatalErrorsQuiet) { fatalErrorsQuiet = true; }
  ~QuietFatalErrors() { fatalErrorsQuiet = before; }
  QuietFatalErrors(const QuietFatalErrors&) = delete;
  QuietFatalErrors& operator=(const QuietFatalErrors&) = delete;
  bool before;
};

}  // namespace korvel
