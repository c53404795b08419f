// Entity and brush conversion, token by token: both converters (EntityConverter, the default and
// keep-layout's, which writes through KeptText), and the Conversion that holds them, with its
// answers to what its reader tells it.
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

template <bool kKeep>
bool EntityConverter<kKeep>::NextNumber(std::int32_t* value) {
  reader.NextToken(false);
  return ReadNumber(reader.tokenText, value);
}

// One token of a face line must begin with `mark`; only its first character is looked at.
template <bool kKeep>
bool EntityConverter<kKeep>::NextMark(char mark) {
  reader.NextToken(false);
  return reader.tokenText[0] == mark;
}

// Writes a texture name so that it reads back as the same single token: between quotes when its
// bare form would not (a byte of 0x20 or below, empty, or "//" where it begins). Only a bare
// token can hold a quote, and a bare token never needs quoting, so no quote ever falls inside.
template <bool kKeep>
void EntityConverter<kKeep>::PutTextureName(const char* name, std::size_t length) {
  bool quoted = name[0] == 0 || (name[0] == '/' && name[1] == '/');
  for (std::size_t i = 0; !quoted && i < length; ++i) quoted = static_cast<Byte>(name[i]) <= ' ';
  if (quoted) outputFile.Put("\"");
  outputFile.Put(std::string_view(name, length));
  if (quoted) outputFile.Put("\"");
}

// Writes a line holding one brace; the line end is written expanded, as Put would.
template <bool kKeep>
void EntityConverter<kKeep>::PutBraceLine(char brace) {
  char* out = outputFile.Reserve(3);
  out[0] = brace;
  out[1] = '\r';
  out[2] = '\n';
  outputFile.Commit(out + 3);
}

// ParseEntity in the default layout, or with kKeep in keep-layout, which writes nothing of its
// own: the pairs and braces stand where they are, with the text around them.
template <bool kKeep>
EntityResult EntityConverter<kKeep>::ParseEntity() {
  if (!reader.NextToken(true)) return EntityResult::kEnd;
  if (std::strcmp(reader.tokenText, "{") != 0) reader.Fail("ParseEntity: { not found");
  if constexpr (!kKeep) PutBraceLine('{');
  currentEntity.pairs.clear();
  for (;;) {
    if (!reader.NextToken(true)) reader.Fail("ParseEntity: EOF without closing brace");
    if (std::strcmp(reader.tokenText, "}") == 0) break;
    if (std::strcmp(reader.tokenText, "{") == 0) {
      if (!ConvertBrush()) return EntityResult::kMalformed;
    } else if constexpr (kKeep) {
      reader.NextToken(false);  // the value, on the key's line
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
  return EntityResult::kConverted;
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

template <bool kKeep>
void EntityConverter<kKeep>::ParsePair() {
  // A pair's written text: two quoted tokens of up to 127 bytes, each line feed in them doubled.
  constexpr std::size_t kPairMost = 2 * 2 * kTokenSize + 8;
  static_assert(kPairMost <= TextWriter::kMaxReserve);
  EntityRecord& entity = currentEntity;
  const std::size_t used = entity.TextUsed();
  if (entity.text.size() - used < kPairMost) entity.text.resize(entity.text.size() * 2 + kPairMost);
  char* start = entity.text.data() + used;
  char* out = start;
  *out++ = '"';
  out = PutPairToken(out, reader.tokenText, reader.tokenLength);
  reader.NextToken(false);
  std::memcpy(out, "\" \"", 3);
  out = PutPairToken(out + 3, reader.tokenText, reader.tokenLength);
  std::memcpy(out, "\"\r\n", 3);
  out += 3;
  entity.pairs.push_back(
      {static_cast<std::uint32_t>(used), static_cast<std::uint32_t>(out - start)});
}

// Takes what begins the brush's next line: a face line the direct path converts, the brush's "}",
// written, or else a face line left for ConvertFaceTokens, its first token pushed back.
template <bool kKeep>
[[gnu::always_inline]] inline typename EntityConverter<kKeep>::BrushLine
EntityConverter<kKeep>::NextBrushLine(int& faceLine) {
  // The face line whose "(" was just read, converted by the direct path where it can.
  auto takenDirectly = [&] {
    if constexpr (kKeep) {
      if (!options_.directFacePath || !ConvertPlainFaceKept()) return false;
      faceLine = reader.tokenLine;
      return true;
    } else {
      return ConvertPlainFace();
    }
  };
  // A face line's "(" at the start of the next line is taken as NextToken would take it.
  const char* next = reader.tokenCursor;
  next += next[0] == '\r' && next[1] == '\n' ? 2 : next[0] == '\n' ? 1 : 0;
  if (next != reader.tokenCursor && !reader.tokenPushedBack && next[0] == '(' && next[1] == ' ') {
    reader.tokenCursor = next + 1;
    ++reader.tokenLine;
    reader.tokenText[0] = '(';
    reader.tokenText[1] = 0;
    reader.tokenLength = 1;
    if constexpr (kKeep) reader.tokenBegin = next;
    if (takenDirectly()) return BrushLine::kConverted;
    reader.PushBackToken();
    return BrushLine::kFace;
  }
  // At the end of the text the previous token stays current and is judged below.
  [[maybe_unused]] const bool read = reader.NextToken(true);
  if constexpr (kKeep) {
    if (!read) reader.tokenBegin = reader.tokenCursor;
    if (read && reader.tokenLine == faceLine) kept_.LineBreak(reader.tokenBegin);
  }
  if (reader.tokenText[0] == '}') {
    if constexpr (kKeep) {
      kept_.Mark('}');
    } else {
      PutBraceLine('}');
    }
    return BrushLine::kClosed;
  }
  if (reader.tokenText[0] == '(' && reader.tokenText[1] == 0 && takenDirectly())
    return BrushLine::kConverted;
  reader.PushBackToken();
  return BrushLine::kFace;
}

// ConvertBrush in the default layout, or with kKeep in keep-layout.
template <bool kKeep>
bool EntityConverter<kKeep>::ConvertBrush() {
  if constexpr (!kKeep) PutBraceLine('{');
  // Keep-layout: the line the last face line ended on, which the new form wants to end there.
  int faceLine = -1;
  for (;;) {
    switch (NextBrushLine(faceLine)) {
      case BrushLine::kConverted:
        continue;
      case BrushLine::kClosed:
        return true;
      case BrushLine::kFace:
        if (!ConvertFaceTokens(faceLine)) return false;
        continue;
    }
  }
}

// Writes a face line in the five-number form.
template <bool kKeep>
[[gnu::always_inline]] inline void EntityConverter<kKeep>::PutFace(const BrushFace& face,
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
bool EntityConverter<kKeep>::ConvertFaceTokens(int& faceLine) {
  BrushFace face;
  for (auto& point : face.points) {
    if (!NextMark('(')) return false;
    if constexpr (kKeep) kept_.Mark('(');
    for (std::int32_t& coordinate : point) {
      if (!NextNumber(&coordinate)) return false;
      if constexpr (kKeep) kept_.Number(coordinate);
    }
    if (!NextMark(')')) return false;
    if constexpr (kKeep) kept_.Mark(')');
  }
  reader.NextToken(false);
  std::size_t nameLength = reader.tokenLength;
  std::memcpy(face.textureName, reader.tokenText, nameLength + 1);
  std::int32_t flags = 0;
  if constexpr (kKeep) {
    for (std::int32_t* offset : {&face.xOffset, &face.yOffset}) {
      if (!NextNumber(offset)) return false;
      kept_.Number(*offset);
    }
    if (!NextNumber(&flags)) return false;
    const FlagSuffix& replaced = kFlagText[flags & 7];
    kept_.Replacing(reader.tokenBegin, {replaced.text, static_cast<std::size_t>(replaced.length)});
    faceLine = reader.tokenLine;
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

KORVEL_OBSERVER_CALLS Conversion::Conversion(const ConversionOptions& options) : options_(options) {
  reader.SetObserver(&hooks_);
}

KORVEL_OBSERVER_CALLS void Conversion::ReaderHooks::Passing(const char* at) {
  if (conversion_.keepLayout) conversion_.kept_.UpTo(at);
}

KORVEL_OBSERVER_CALLS void Conversion::ReaderHooks::Moved(const char* kept) {
  if (conversion_.keepLayout) conversion_.kept_.Moved(kept);
  conversion_.UsePreparedFaces();
}

KORVEL_OBSERVER_CALLS void Conversion::ReaderHooks::BeforeFatal() {
  conversion_.outputFile.Settle();
  // What the output holds then is the text up to where the reading stopped, wherever the buffer
  // was refilled.
  if (conversion_.keepLayout) conversion_.kept_.UpTo(conversion_.reader.tokenCursor);
}

KORVEL_OBSERVER_CALLS void Conversion::ReaderHooks::ReadFailed() {
  // The converted text would be of a map that is not the one on the disk.
  conversion_.outputFile.Settle();
  conversion_.outputFile.Discard();
  FatalReadFailure();
}

void Conversion::BeginTokens(const char* text) {
  source.OpenMemory(text);
  BeginSourceTokens();
}

void Conversion::BeginSourceTokens() {
  // Blocks read ahead have their face lines converted as they arrive, each in its slot's own
  // PreparedFaces, from the options as they stand now.
  PreparedFaces* const slots = slotFaces_.data();
  const bool wide = options_.wideFacePath, keep = keepLayout;
  source.SetPreparer(
      [slots, wide, keep](std::size_t slot, const char* begin, const char* end) {
        slots[slot].Prepare(begin, end, wide, keep);
      },
      [slots](std::size_t slot, std::size_t bytes) { slots[slot].Reserve(bytes); });
  reader.KeepTokenBytes(keepLayout);
  reader.BeginSourceTokens();
  UsePreparedFaces();
  prepared_.taken = 0;
  if (keepLayout) kept_.Begin(source);
}

// The two converters; their direct paths are made in face_direct.cpp.
template class EntityConverter<false>;
template class EntityConverter<true>;

int Conversion::ConvertEntities() {
  entityCount = 0;
  EntityResult result;
  while ((result = ParseEntity()) == EntityResult::kConverted) ++entityCount;
  // The rest of the text, or of it up to the malformed face line's fault.
  if (keepLayout) kept_.UpTo(reader.tokenCursor);
  return static_cast<int>(result);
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
