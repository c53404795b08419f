#include "tool/entity.h"

#include <charconv>
#include <cstring>

#include "tool/conversion.h"
#include "tool/face_text.h"
#include "tool/forms.h"
#include "tool/tokens.h"

namespace korvel {

namespace {

using Byte = unsigned char;

bool IsNumberSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char* PutNumber(char* out, std::int32_t value) { return std::to_chars(out, out + 11, value).ptr; }

}  // namespace

bool ReadNumber(const char* text, std::int32_t* value) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (IsNumberSpace(*p)) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  std::int64_t magnitude = 0;
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  while (*p >= '0' && *p <= '9') {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > limit) return false;
    ++p;
  }
  *value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return true;
}

bool Conversion::NextNumber(std::int32_t* value) {
  NextToken(false);
  return ReadNumber(tokenText, value);
}

// One token of a face line must begin with `mark`; only its first character is looked at.
bool Conversion::NextMark(char mark) {
  NextToken(false);
  return tokenText[0] == mark;
}

void Conversion::NoteLineEnds(const char* begin, const char* end) {
  for (const char* p = end; p != begin;) {
    if (*--p == '\n') {
      lineEndCrLf_ = p != begin ? p[-1] == '\r' : lastWrittenCr_;
      break;
    }
  }
  lastWrittenCr_ = end[-1] == '\r';
}

void Conversion::KeepUpTo(const char* at) {
  assert(at >= keptFrom_);
  if (at == keptFrom_) return;
  // A token replaced in quotes ended there, and the bare text written for it must not run into
  // what follows.
  if (spaceBeforeToken_ && static_cast<Byte>(*keptFrom_) > ' ') outputFile.Write(" ");
  spaceBeforeToken_ = false;
  outputFile.Write(std::string_view(keptFrom_, static_cast<std::size_t>(at - keptFrom_)));
  NoteLineEnds(keptFrom_, at);
  keptFrom_ = at;
}

void Conversion::KeepReplacing(const char* begin, std::string_view with) {
  // No token of the text is empty: this is the one the end of the text left current, which was
  // written already, and a fault follows.
  if (begin == tokenCursor) return;
  KeepUpTo(begin);
  if (spaceBeforeToken_) outputFile.Write(" ");
  outputFile.Write(with);
  lastWrittenCr_ = false;
  spaceBeforeToken_ = *begin == '"';
  keptFrom_ = tokenCursor;
}

void Conversion::KeepMark(char mark) {
  if (tokenLength_ != 1 || tokenText[0] != mark) KeepReplacing(tokenBegin_, {&mark, 1});
}

void Conversion::KeepNumber(std::int32_t value) {
  if (IsNumberToken({tokenText, tokenLength_})) return;
  char number[12];
  KeepReplacing(tokenBegin_, {number, static_cast<std::size_t>(PutNumber(number, value) - number)});
}

void Conversion::KeepLineBreak(const char* at) {
  KeepUpTo(at);
  spaceBeforeToken_ = false;
  outputFile.Write(lineEndCrLf_ ? "\r\n" : "\n");
  lastWrittenCr_ = false;
}

// Writes a texture name so that it reads back as the same single token: between quotes when its
// bare form would not (a byte of 0x20 or below, empty, or "//" where it begins). Only a bare
// token can hold a quote, and a bare token never needs quoting, so no quote ever falls inside.
void Conversion::PutTextureName(const char* name, std::size_t length) {
  bool quoted = name[0] == 0 || (name[0] == '/' && name[1] == '/');
  for (std::size_t i = 0; !quoted && i < length; ++i) quoted = static_cast<Byte>(name[i]) <= ' ';
  if (quoted) outputFile.Put("\"");
  outputFile.Put(std::string_view(name, length));
  if (quoted) outputFile.Put("\"");
}

// Writes a line holding one brace; the line end is written expanded, as Put would.
void Conversion::PutBraceLine(char brace) {
  char* out = outputFile.Reserve(3);
  out[0] = brace;
  out[1] = '\r';
  out[2] = '\n';
  outputFile.Commit(out + 3);
}

int Conversion::ParseEntity() {
  return keepLayout ? ParseEntityAs<true>() : ParseEntityAs<false>();
}

// ParseEntity in the default layout, or with kKeep in keep-layout, which writes nothing of its
// own: the pairs and braces stand where they are, with the text around them.
template <bool kKeep>
int Conversion::ParseEntityAs() {
  if (!NextToken(true)) return 0;
  if (std::strcmp(tokenText, "{") != 0) Fail("ParseEntity: { not found");
  if constexpr (!kKeep) PutBraceLine('{');
  currentEntity.pairs.clear();
  for (;;) {
    if (!NextToken(true)) Fail("ParseEntity: EOF without closing brace");
    if (std::strcmp(tokenText, "}") == 0) break;
    if (std::strcmp(tokenText, "{") == 0) {
      if (!ConvertBrushAs<kKeep>()) return -1;
    } else if constexpr (kKeep) {
      NextToken(false);  // the value, on the key's line
    } else {
      ParsePair();
    }
  }
  if constexpr (!kKeep) {
    const char* text = currentEntity.text.data();
    for (auto pair = currentEntity.pairs.rbegin(); pair != currentEntity.pairs.rend(); ++pair) {
      char* out = outputFile.Reserve(pair->length);
      std::memcpy(out, text + pair->offset, pair->length);
      outputFile.Commit(out + pair->length);
    }
    PutBraceLine('}');
  }
  return 1;
}

namespace {

// Appends a token to a pair's text with each line feed written as CR LF, as the writer's Put does.
char* PutPairToken(char* out, const char* token, std::size_t length) {
  if (std::memchr(token, '\n', length) == nullptr) {
    std::memcpy(out, token, length);
    return out + length;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (token[i] == '\n') *out++ = '\r';
    *out++ = token[i];
  }
  return out;
}

}  // namespace

void Conversion::ParsePair() {
  // A pair's written text: two quoted tokens of up to 127 bytes, each line feed in them doubled.
  constexpr std::size_t kPairMost = 2 * 2 * kTokenSize + 8;
  static_assert(kPairMost <= TextWriter::kMaxReserve);
  EntityRecord& entity = currentEntity;
  const std::size_t used = entity.TextUsed();
  if (entity.text.size() - used < kPairMost) entity.text.resize(entity.text.size() * 2 + kPairMost);
  char* start = entity.text.data() + used;
  char* out = start;
  *out++ = '"';
  out = PutPairToken(out, tokenText, tokenLength_);
  NextToken(false);
  std::memcpy(out, "\" \"", 3);
  out = PutPairToken(out + 3, tokenText, tokenLength_);
  std::memcpy(out, "\"\r\n", 3);
  out += 3;
  entity.pairs.push_back(
      {static_cast<std::uint32_t>(used), static_cast<std::uint32_t>(out - start)});
}

bool Conversion::ConvertBrush() {
  return keepLayout ? ConvertBrushAs<true>() : ConvertBrushAs<false>();
}

// Takes what begins the brush's next line: a face line the direct path converts, the brush's "}",
// written, or else a face line left for ConvertFaceTokens, its first token pushed back.
template <bool kKeep>
[[gnu::always_inline]] inline Conversion::BrushLine Conversion::NextBrushLine(int& faceLine) {
  // The face line whose "(" was just read, converted by the direct path where it can.
  auto takenDirectly = [&] {
    if constexpr (kKeep) {
      if (!directFacePath || !ConvertPlainFaceKept()) return false;
      faceLine = tokenLine;
      return true;
    } else {
      return ConvertPlainFace();
    }
  };
  // A face line's "(" at the start of the next line is taken as NextToken would take it.
  const char* next = tokenCursor;
  next += next[0] == '\r' && next[1] == '\n' ? 2 : next[0] == '\n' ? 1 : 0;
  if (next != tokenCursor && !tokenPushedBack && next[0] == '(' && next[1] == ' ') {
    tokenCursor = next + 1;
    ++tokenLine;
    tokenText[0] = '(';
    tokenText[1] = 0;
    tokenLength_ = 1;
    if constexpr (kKeep) tokenBegin_ = next;
    if (takenDirectly()) return BrushLine::kConverted;
    PushBackToken();
    return BrushLine::kFace;
  }
  // At the end of the text the previous token stays current and is judged below.
  [[maybe_unused]] const bool read = NextToken(true);
  if constexpr (kKeep) {
    if (!read) tokenBegin_ = tokenCursor;
    if (read && tokenLine == faceLine) KeepLineBreak(tokenBegin_);
  }
  if (tokenText[0] == '}') {
    if constexpr (kKeep) {
      KeepMark('}');
    } else {
      PutBraceLine('}');
    }
    return BrushLine::kClosed;
  }
  if (tokenText[0] == '(' && tokenText[1] == 0 && takenDirectly()) return BrushLine::kConverted;
  PushBackToken();
  return BrushLine::kFace;
}

// ConvertBrush in the default layout, or with kKeep in keep-layout.
template <bool kKeep>
bool Conversion::ConvertBrushAs() {
  if constexpr (!kKeep) PutBraceLine('{');
  // Keep-layout: the line the last face line ended on, which the new form wants to end there.
  int faceLine = -1;
  for (;;) {
    switch (NextBrushLine<kKeep>(faceLine)) {
      case BrushLine::kConverted:
        continue;
      case BrushLine::kClosed:
        return true;
      case BrushLine::kFace:
        if (!ConvertFaceTokens<kKeep>(faceLine)) return false;
        continue;
    }
  }
}

// Writes a face line in the five-number form.
[[gnu::always_inline]] inline void Conversion::PutFace(const BrushFace& face,
                                                       std::size_t nameLength) {
  char* out = outputFile.Reserve(9 * 12 + 3 * 6);
  for (const auto& point : face.points) {
    *out++ = '(';
    *out++ = ' ';
    for (std::int32_t coordinate : point) {
      out = PutNumber(out, coordinate);
      *out++ = ' ';
    }
    *out++ = ')';
    *out++ = ' ';
  }
  outputFile.Commit(out);
  PutTextureName(face.textureName, nameLength);
  out = outputFile.Reserve(5 * 12 + 2);
  for (std::int32_t number :
       {face.xOffset, face.yOffset, face.rotation, face.xScale, face.yScale}) {
    *out++ = ' ';
    out = PutNumber(out, number);
  }
  *out++ = '\r';
  *out++ = '\n';
  outputFile.Commit(out);
}

// Reads a face line token by token and writes it converted (with kKeep, in place of its flags);
// false when it is malformed.
template <bool kKeep>
bool Conversion::ConvertFaceTokens(int& faceLine) {
  BrushFace face;
  for (auto& point : face.points) {
    if (!NextMark('(')) return false;
    if constexpr (kKeep) KeepMark('(');
    for (std::int32_t& coordinate : point) {
      if (!NextNumber(&coordinate)) return false;
      if constexpr (kKeep) KeepNumber(coordinate);
    }
    if (!NextMark(')')) return false;
    if constexpr (kKeep) KeepMark(')');
  }
  NextToken(false);
  std::size_t nameLength = tokenLength_;
  std::memcpy(face.textureName, tokenText, nameLength + 1);
  std::int32_t flags = 0;
  if constexpr (kKeep) {
    for (std::int32_t* offset : {&face.xOffset, &face.yOffset}) {
      if (!NextNumber(offset)) return false;
      KeepNumber(*offset);
    }
    if (!NextNumber(&flags)) return false;
    const FlagSuffix& replaced = kFlagText[flags & 7];
    KeepReplacing(tokenBegin_, {replaced.text, static_cast<std::size_t>(replaced.length)});
    faceLine = tokenLine;
    return true;
  }
  if (!NextNumber(&face.xOffset) || !NextNumber(&face.yOffset) || !NextNumber(&flags)) {
    return false;
  }
  const FlagAlignment& alignment = kFlagAlignment[flags & 7];
  face.rotation = alignment.rotation;
  face.xScale = alignment.xScale;
  face.yScale = alignment.yScale;
  PutFace(face, nameLength);
  return true;
}

int Conversion::ConvertEntities() {
  entityCount = 0;
  int result;
  while ((result = ParseEntity()) == 1) ++entityCount;
  // The rest of the text, or of it up to the malformed face line's fault.
  if (keepLayout) KeepUpTo(tokenCursor);
  return result;
}

int Conversion::ConvertText(const char* text, std::string* out) {
  outputFile.OpenMemory(out);
  BeginTokens(text);
  int result = 0;
  try {
    result = ConvertEntities();
  } catch (const FatalErrorExit&) {
    outputFile.Abandon();
    throw;
  }
  outputFile.Close(false);
  return result;
}

}  // namespace korvel
