// Keep-layout's writer: the text as it stands, and the tokens written in place of others.
#include "tool/kept_text.h"

#include <cassert>
#include <charconv>

#include "tool/forms.h"

namespace korvel {

void KeptText::Begin(TextSource& source) {
  if (source.TakeSkippedMark()) out_.Write(TextSource::kByteOrderMark);
  if (source.LoneCarriageReturns()) out_.SetLineFeedsAsCarriageReturns();
  from_ = reader_.tokenCursor;
  spaceBeforeToken_ = lineEndCrLf_ = lastWrittenCr_ = false;
}

void KeptText::NoteLineEnds(const char* begin, const char* end) {
  for (const char* p = end; p != begin;) {
    if (*--p == '\n') {
      lineEndCrLf_ = p != begin ? p[-1] == '\r' : lastWrittenCr_;
      break;
    }
  }
  lastWrittenCr_ = end[-1] == '\r';
}

void KeptText::UpTo(const char* at) {
  assert(at >= from_);
  if (at == from_) return;
  // A token replaced in quotes ended there, and the bare text written for it must not run into
  // what follows.
  if (spaceBeforeToken_ && static_cast<unsigned char>(*from_) > ' ') out_.Write(" ");
  spaceBeforeToken_ = false;
  out_.Write(std::string_view(from_, static_cast<std::size_t>(at - from_)));
  NoteLineEnds(from_, at);
  from_ = at;
}

void KeptText::Replacing(const char* begin, std::string_view with) {
  // No token of the text is empty: this is the one the end of the text left current, which was
  // written already, and a fault follows.
  if (begin == reader_.tokenCursor) return;
  UpTo(begin);
  if (spaceBeforeToken_) out_.Write(" ");
  out_.Write(with);
  lastWrittenCr_ = false;
  spaceBeforeToken_ = *begin == '"';
  from_ = reader_.tokenCursor;
}

void KeptText::MarkInPlaceOf(char mark) {
  // The lines, and whether any ends in CR LF, tell how the text is read again: a text left with
  // no CR LF would be read as one whose lines end in CR alone. A "}" ends its line anyway; the
  // marks of a face line must not break it.
  char with[kTokenSize + 1];
  std::size_t length = 0;
  with[length++] = mark;
  for (const char* p = reader_.tokenBegin; mark == '}' && p != reader_.tokenCursor; ++p) {
    if (*p == '\r' || *p == '\n') with[length++] = *p;
  }
  assert(length <= sizeof with);
  Replacing(reader_.tokenBegin, {with, length});
  if (length > 1) {
    NoteLineEnds(with, with + length);
    spaceBeforeToken_ = false;
  }
}

void KeptText::Number(std::int32_t value) {
  if (IsNumberToken({reader_.tokenText, reader_.tokenLength})) return;
  char number[12];
  const char* const end = std::to_chars(number, number + sizeof number, value).ptr;
  Replacing(reader_.tokenBegin, {number, static_cast<std::size_t>(end - number)});
}

void KeptText::LineBreak(const char* at) {
  UpTo(at);
  spaceBeforeToken_ = false;
  out_.Write(lineEndCrLf_ ? "\r\n" : "\n");
  lastWrittenCr_ = false;
}

}  // namespace korvel
