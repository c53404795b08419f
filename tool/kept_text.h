// Keep-layout's writer: the map's own text written to the output as it stands, from where the
// last write ended, with the few tokens the new form reads otherwise written in their place. It
// reads the reader's current token and cursor, and moves neither.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/common.h"
#include "tool/tokens.h"

namespace korvel {

class KeptText {
 public:
  KeptText(const TokenReader& reader, TextWriter& out) : reader_(reader), out_(out) {}

  // Starts at the reader's cursor: what the source took off the start of the text is written as
  // it stood, and a text whose lines end in carriage returns alone gets them back.
  void Begin(TextSource& source);
  // The buffer moved: the text not written yet now begins at `kept`.
  void Moved(const char* kept) { from_ = kept; }

  // The first byte of the text not written yet.
  const char* From() const { return from_; }
  // Whether a token replaced just before From() was quoted, so that a token right after it
  // needs a space.
  bool SpaceBeforeToken() const { return spaceBeforeToken_; }

  // Writes the text from From() up to `at` as it is.
  void UpTo(const char* at);
  // Writes `with` in place of the text from `begin` to the reader's cursor.
  void Replacing(const char* begin, std::string_view with);
  // The current token, a mark or number of a face line, as the new form reads it. A brush's "}"
  // keeps the line ends of a quoted token that spans lines, after it.
  void Mark(char mark) {
    if (reader_.tokenLength != 1 || reader_.tokenText[0] != mark) MarkInPlaceOf(mark);
  }
  void Number(std::int32_t value);
  // A line end before `at`, like the last one written.
  void LineBreak(const char* at);
  // Writes the text up to `begin` and leaves out the text from there to the reader's cursor.
  void Dropping(const char* begin) {
    if (begin == reader_.tokenCursor) return;
    UpTo(begin);
    from_ = reader_.tokenCursor;
  }
  // Leaves out the text from From() up to `at`, whitespace that the reader passes over.
  void Skip(const char* at) {
    assert(at >= from_);
    from_ = at;
  }

  // For a caller that wrote the text from From() itself, up to just before a face line's "(" and
  // `before` bytes of it, then the line: notes the line ends of those bytes (mostly a line end
  // alone, which is noted here without a call).
  void NoteLineEndsBeforeFace(std::size_t before) {
    const char* const cursor = reader_.tokenCursor;
    if (before >= 2 && cursor[-2] == '\n') {
      lineEndCrLf_ = before >= 3 ? cursor[-3] == '\r' : lastWrittenCr_;
    } else if (before > 0) {
      NoteLineEnds(from_, cursor);
    }
  }
  // Such a caller's last line end written was CR LF or not.
  void NoteLineEnd(bool crLf) { lineEndCrLf_ = crLf; }
  // Such a caller wrote the text up to `at`, ending in no CR.
  void WroteUpTo(const char* at) {
    from_ = at;
    lastWrittenCr_ = false;
  }

 private:
  // After the text [begin, end) is written as it stands, whether the last line end written is CR
  // LF and whether the last byte written is a CR.
  void NoteLineEnds(const char* begin, const char* end);
  void MarkInPlaceOf(char mark);

  const TokenReader& reader_;
  TextWriter& out_;
  const char* from_ = "";
  bool spaceBeforeToken_ = false;
  // Whether the last line end written was CR LF, and the last byte written a CR.
  bool lineEndCrLf_ = false;
  bool lastWrittenCr_ = false;
};

}  // namespace korvel
