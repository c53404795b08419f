// For in-process tests: a conversion of a map read from its file through a buffer, as a run
// reads and converts one.
#pragma once

#include <string>

#include "tool/conversion.h"

namespace korvel::test {

// Converts what `converter`'s source has open into `*output`, as a run converts a map: the result
// of ConvertEntities, or 1 when a fatal error ended the text, with its message in `*message`.
inline int ConvertFromSource(Conversion& converter, std::string* output, std::string* message) {
  converter.outputFile.OpenMemory(output);
  converter.BeginSourceTokens();
  try {
    const int result = converter.ConvertEntities();
    converter.outputFile.Close(false);
    return result;
  } catch (const FatalErrorExit& fatal) {
    converter.outputFile.Abandon();
    *message = fatal.message;
    return 1;
  }
}

}  // namespace korvel::test
