// Feeds arbitrary bytes to the in-memory conversion of one map text, and to the check of the new
// forms that a text the conversion cannot read is given. A fatal error is an ordinary
// end for a hostile text; a crash, a leak or undefined behaviour is a defect.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/common.h"
#include "tool/conversion.h"
#include "tool/forms.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fatal messages would flood the fuzzer's own report.
  return std::freopen("/dev/null", "w", stdout) == nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The conversion reads up to the first NUL, which std::string puts after the bytes.
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string converted;
  // A small buffer puts its end within reach of small inputs.
  korvel::Conversion conversion;
  conversion.outputFile.SetBufferSize(korvel::TextWriter::kMaxReserve);
  try {
    conversion.ConvertText(text.c_str(), &converted);
  } catch (const korvel::FatalErrorExit&) {
  }
  korvel::NewFormOf(text.c_str());
  return 0;
}
