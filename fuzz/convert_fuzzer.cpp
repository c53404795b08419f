// Feeds arbitrary bytes to the in-memory conversion of one map text, in the default layout and
// with the layout kept, each into both new forms, and to the check of the new forms that a text the
// conversion cannot read is given. A fatal error is an ordinary end for a hostile text; a crash, a
// leak or undefined behaviour is a defect, and so is keep-layout or the bracketed-axes form parting
// from the default conversion (another result, message or line) or writing a map that does not read
// back as the new form it was converted into.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/common.h"
#include "tool/conversion.h"
#include "tool/forms.h"

namespace {

struct Outcome {
  int result = 0;
  std::string output, message;
  int line = 0, entities = 0;
};

Outcome Convert(const std::string& text, bool keepLayout, bool direct, bool bracketed = false) {
  korvel::Conversion conversion(korvel::ConversionOptions{.directFacePath = direct});
  conversion.keepLayout = keepLayout;
  conversion.bracketed = bracketed;
  // A small buffer puts its end within reach of small inputs.
  conversion.outputFile.SetBufferSize(korvel::TextWriter::kMaxReserve);
  Outcome outcome;
  try {
    outcome.result = conversion.ConvertText(text.c_str(), &outcome.output);
  } catch (const korvel::FatalErrorExit& fatal) {
    outcome.result = 1;
    outcome.message = fatal.message;
  }
  outcome.line = conversion.reader.tokenLine;
  outcome.entities = conversion.entityCount;
  return outcome;
}

// Whether every pair line of a default-layout output, "key" "value", reads back as the pair it
// was written from. A key or value holding a quote does not: its stray quote opens a token that
// runs on into the lines after it, and a pair the bracketed form adds or sets shifts where that
// token ends, so the two outputs' readings cannot be held to one another.
bool PairsReadBack(const std::string& output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '"') {
      const std::size_t keyEnd = line.find('"', 1);
      if (keyEnd == std::string_view::npos || line.substr(keyEnd, 3) != "\" \"") return false;
      const std::string_view value = line.substr(keyEnd + 3);
      if (value.empty() || value.back() != '"' || value.find('"') != value.size() - 1) {
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fatal messages would flood the fuzzer's own report.
  return std::freopen("/dev/null", "w", stdout) == nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The conversion reads up to the first NUL, which std::string puts after the bytes.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Outcome plain = Convert(text, false, true);
  const Outcome kept = Convert(text, true, true);
  if (kept.result != plain.result || kept.message != plain.message || kept.line != plain.line ||
      kept.entities != plain.entities) {
    std::abort();
  }
  // Face lines judged straight from their bytes are judged as the token by token reading does.
  const korvel::FormCheck form = korvel::NewFormOf(text.c_str(), {.directFacePath = false});
  if (korvel::NewFormOf(text.c_str(), {.directFacePath = true, .wideFacePath = false}) != form) {
    std::abort();
  }
  if (korvel::WideFormLinesAvailable() &&
      korvel::NewFormOf(text.c_str(), {.directFacePath = true, .wideFacePath = true}) != form) {
    std::abort();
  }
  // The direct face path keeps what the token by token reading keeps.
  const Outcome tokens = Convert(text, true, false);
  if (tokens.output != kept.output || tokens.result != kept.result) std::abort();
  if (kept.result == 0) {
    const korvel::FormCheck form = korvel::NewFormOf(kept.output.c_str());
    if (form != korvel::FormCheck::kConverted && form != korvel::FormCheck::kNoFaceLines) {
      std::abort();
    }
  }
  // Into the bracketed-axes form, either layout reads and fails as the five-number conversion
  // does, and what it writes reads back as that form wherever the five-number one reads back as
  // its own (the default layout writes pairs as they were read, which may not read back).
  for (const Outcome* five : {&plain, &kept}) {
    const Outcome axes = Convert(text, five == &kept, true, true);
    if (axes.result != five->result || axes.message != five->message || axes.line != five->line ||
        axes.entities != five->entities) {
      std::abort();
    }
    const korvel::FormCheck fiveForm = korvel::NewFormOf(five->output.c_str());
    if (axes.result == 0 && fiveForm != korvel::FormCheck::kOldForm &&
        (five == &kept || PairsReadBack(five->output))) {
      const korvel::FormCheck expected = fiveForm == korvel::FormCheck::kConverted
                                             ? korvel::FormCheck::kBracketedAxes
                                             : korvel::FormCheck::kNoFaceLines;
      if (korvel::NewFormOf(axes.output.c_str()) != expected) std::abort();
    }
  }
  return 0;
}
