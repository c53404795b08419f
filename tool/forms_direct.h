// The direct check of the new forms: a face line written the usual way is judged straight from its
// bytes, classified as bit sets, in a portable instance and one for wide processors. It takes
// only lines that the token-by-token reading in forms.cpp would take, and in the same form; it
// leaves every other line to that reading, which alone refuses a line.
#pragma once

namespace korvel {

enum class LineForm : unsigned char { kOther, kFiveNumbers, kBracketedAxes };

// What the direct check made of a face line: its form and, unless kOther, the offset of its line
// end (CR or LF) from where it was read.
struct FormLine {
  LineForm form = LineForm::kOther;
  int end = 0;
};

// Whether this processor runs the wide instance.
bool WideFormLinesAvailable();

// The face line at `p`, just after its "(", when it is written the usual way: one space before
// each token and no other whitespace, a texture name that neither is quoted nor begins with "//",
// the numbers of a five-number line of fewer than ten bytes each, and the line ended by LF or
// CR LF within 128 bytes and before `limit`, where a NUL stands; any other line is kOther. The
// bytes from `p` to `limit` must be readable; with `wide`, WideFormLinesAvailable must hold.
// Both instances judge every line alike.
FormLine CheckFormLine(const char* p, const char* limit, bool wide);

// What TakeFormLines took.
struct TakenLines {
  bool fiveNumbers = false, bracketedAxes = false;  // the forms of the lines it took
  // Where the reading goes on: the last line's end (CR or LF) when atLineEnd, else just after the
  // "(" of the line it did not take.
  const char* at = nullptr;
  bool atLineEnd = false;
};

// The face line at `p` (as CheckFormLine takes it) and those after it, each the next line and
// begun by "( ", or begun so after a line "}" and a line "{" (the brush closed, the next begun), as
// far as CheckFormLine takes them.
TakenLines TakeFormLines(const char* p, const char* limit, bool wide);

}  // namespace korvel
