// Entity and brush conversion, token by token: both converters (EntityConverter, the default and
// keep-layout's, which writes through KeptText), and the Conversion that holds them, with its
// answers to what its reader tells it.
#include "tool/conversion.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "tool/axes.h"
#include "tool/entity.h"
#include "tool/face_text.h"
#include "tool/forms.h"
#include "tool/tokens.h"

namespace korvel {

namespace {

using Byte = unsigned char;

bool IsNumberSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char* PutNumber(char* out, std::int32_t value) { return std::to_chars(out, out + 11, value).ptr; }

// The key by which the bracketed-axes form is told, and the pair -b gives the first entity.
constexpr std::string_view kWorldKey = "mapversion";
constexpr std::string_view kWorldKeyPair = "\"mapversion\" \"220\"";
// A pair's written text that begins so is one of that key.
constexpr std::string_view kWorldKeyStart = "\"mapversion\" \"";

// A number token as it reads in double precision; the new form reads it so.
double ReadDouble(std::string_view token) {
  if (!token.empty() && token[0] == '+') token.remove_prefix(1);
  double value = 0;
  std::from_chars(token.data(), token.data() + token.size(), value);
  return value;
}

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
  const bool world = worldKeyDue_;
  worldKeyDue_ = false;
  if constexpr (!kKeep) {
    PutBraceLine('{');
  } else if (world) {
    KeepWorldKeyLine();
  }
  currentEntity.pairs.clear();
  for (;;) {
    if (!reader.NextToken(true)) reader.Fail("ParseEntity: EOF without closing brace");
    if (std::strcmp(reader.tokenText, "}") == 0) break;
    if (std::strcmp(reader.tokenText, "{") == 0) {
      if (!ConvertBrush()) return EntityResult::kMalformed;
    } else if constexpr (kKeep) {
      if (world && std::string_view(reader.tokenText, reader.tokenLength) == kWorldKey) {
        KeepDropWorldKey();
      } else {
        reader.NextToken(false);  // the value, on the key's line
      }
    } else {
      ParsePair();
    }
  }
  if constexpr (!kKeep) {
    const char* text = currentEntity.text.data();
    auto isWorldKey = [&](const KeyValuePair& pair) {
      return std::string_view(text + pair.offset, pair.length).starts_with(kWorldKeyStart);
    };
    // The first entity's "mapversion": the one read last is set to 220, and any other goes; one
    // is added, as a pair read last, where there is none.
    bool worldKeyDue =
        world && std::none_of(currentEntity.pairs.begin(), currentEntity.pairs.end(), isWorldKey);
    if (worldKeyDue) PutWorldKeyPair();
    worldKeyDue = world;
    for (auto pair = currentEntity.pairs.rbegin(); pair != currentEntity.pairs.rend(); ++pair) {
      if (world && isWorldKey(*pair)) {
        if (worldKeyDue) PutWorldKeyPair();
        worldKeyDue = false;
        continue;
      }
      char* out = outputFile.Reserve(pair->length);
      std::memcpy(out, text + pair->offset, pair->length);
      outputFile.Commit(out + pair->length);
    }
    PutBraceLine('}');
  }
  return EntityResult::kConverted;
}

template <bool kKeep>
void EntityConverter<kKeep>::PutWorldKeyPair() {
  outputFile.Put(kWorldKeyPair);
  outputFile.Put("\n");
}

template <bool kKeep>
void EntityConverter<kKeep>::KeepWorldKeyLine() {
  // What follows the "{" on its line is looked at where it is held, up to its line end.
  const char* const limit = reader.TokenTextReadable(TokenReader::kMaxLookAhead);
  const char* p = reader.tokenCursor;
  while (p < limit && *p != '\n' && *p != 0 && static_cast<Byte>(*p) <= ' ') ++p;
  const bool comment = p + 1 < limit && p[0] == '/' && p[1] == '/';
  const char* lineEnd =
      static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(limit - p)));
  if (lineEnd != nullptr && std::memchr(p, 0, static_cast<std::size_t>(lineEnd - p)) != nullptr) {
    lineEnd = nullptr;
  }
  const bool crLf = lineEnd != nullptr && lineEnd != reader.tokenCursor && lineEnd[-1] == '\r';
  const std::string_view end = crLf ? "\r\n" : "\n";
  if (lineEnd != nullptr && (p == lineEnd || comment)) {
    // The pair's line follows the "{" line as it stands: written before that line's own line
    // end, which then ends the pair's.
    kept_.UpTo(lineEnd - (crLf ? 1 : 0));
    outputFile.Write(end);
    outputFile.Write(kWorldKeyPair);
  } else {
    // More of the entity stands on the "{" line: the pair's line goes between.
    kept_.UpTo(reader.tokenCursor);
    outputFile.Write(end);
    outputFile.Write(kWorldKeyPair);
    outputFile.Write(end);
  }
  kept_.WroteUpTo(kept_.From());
  kept_.NoteLineEnd(crLf);
}

template <bool kKeep>
void EntityConverter<kKeep>::KeepDropWorldKey() {
  // Key and value go, and the line with them where they stood alone on it.
  const char* lineStart = reader.tokenBegin;
  const char* const from = kept_.From();
  while (lineStart > from && (lineStart[-1] == ' ' || lineStart[-1] == '\t')) --lineStart;
  const bool lineAlone = lineStart > from && lineStart[-1] == '\n';
  kept_.Dropping(lineAlone ? lineStart : reader.tokenBegin);
  reader.NextToken(false);
  kept_.Skip(reader.tokenBegin);  // the spaces between the two go with them
  kept_.Dropping(reader.tokenBegin);
  if (!lineAlone) return;
  const char* const limit = reader.TokenTextReadable(TokenReader::kMaxLookAhead);
  const char* p = reader.tokenCursor;
  while (p < limit && (*p == ' ' || *p == '\t')) ++p;
  if (p < limit && *p == '\r') ++p;
  // The bytes skipped are whitespace the reader passes over; what it reads next lies after them.
  if (p < limit && *p == '\n') kept_.Skip(p + 1);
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
      return options_.directFacePath && ConvertPlainFace();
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

// Writes a face line's points and texture name, as both new forms begin.
template <bool kKeep>
[[gnu::always_inline]] inline void EntityConverter<kKeep>::PutPointsAndName(
    const BrushFace& face, std::size_t nameLength) {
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
}

// Writes a face line in the five-number form.
template <bool kKeep>
[[gnu::always_inline]] inline void EntityConverter<kKeep>::PutFace(const BrushFace& face,
                                                                   std::size_t nameLength) {
  PutPointsAndName(face, nameLength);
  char* out = outputFile.Reserve(5 * 12 + 2);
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
  // -k -b: the points as the converted map holds them, which the axes are taken from.
  double kept[3][3];
  for (int p = 0; p < 3; ++p) {
    if (!NextMark('(')) return false;
    if constexpr (kKeep) kept_.Mark('(');
    for (int i = 0; i < 3; ++i) {
      std::int32_t& coordinate = face.points[p][i];
      if (!NextNumber(&coordinate)) return false;
      if constexpr (kKeep) {
        kept_.Number(coordinate);
        if (bracketed) {
          const std::string_view token(reader.tokenText, reader.tokenLength);
          kept[p][i] = IsNumberToken(token) ? ReadDouble(token) : coordinate;
        }
      }
    }
    if (!NextMark(')')) return false;
    if constexpr (kKeep) kept_.Mark(')');
  }
  reader.NextToken(false);
  std::size_t nameLength = reader.tokenLength;
  std::memcpy(face.textureName, reader.tokenText, nameLength + 1);
  std::int32_t flags = 0;
  if constexpr (kKeep) {
    if (bracketed) {
      if (!ConvertBracketedKept(kept, faceLine)) return false;
      return true;
    }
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
  if (bracketed) {
    PutBracketedFace(face, nameLength);
  } else {
    PutFace(face, nameLength);
  }
  return true;
}

// Keep-layout's -b, from a face line's x offset on: the offsets, each with its own bytes where
// it reads back as it stands, go into the axes, and the flags become the rotation and scales.
// Each token is taken out as it is read, the spaces between them too, so that nothing written
// before the text is read on stands in the way; false when a number is malformed.
template <bool kKeep>
bool EntityConverter<kKeep>::ConvertBracketedKept(const double points[3][3], int& faceLine) {
  struct Offset {
    char text[kTokenSize + 2];  // a token of at most 127 bytes, and its quotes
    std::size_t length;
  } offsets[2];
  for (Offset& offset : offsets) {
    std::int32_t value;
    if (!NextNumber(&value)) return false;
    if (IsNumberToken({reader.tokenText, reader.tokenLength})) {
      offset.length = static_cast<std::size_t>(reader.tokenCursor - reader.tokenBegin);
      std::memcpy(offset.text, reader.tokenBegin, offset.length);
    } else {
      offset.length = static_cast<std::size_t>(PutNumber(offset.text, value) - offset.text);
    }
    // The x offset's spaces before it stay, the others go.
    if (&offset != offsets) kept_.Skip(reader.tokenBegin);
    kept_.Dropping(reader.tokenBegin);
  }
  std::int32_t flags;
  if (!NextNumber(&flags)) return false;
  const FlagSuffix& alignment = kFlagText[flags & 7];
  const AxesText& axes = kAxesText[AxesKind(BaseRow(points), kFlagAlignment[flags & 7].rotation)];
  char text[2 * (sizeof(Offset::text) + sizeof(AxisText::text) + 3) + sizeof(FlagSuffix::text)];
  char* out = text;
  for (const auto& [axis, offset] : {std::pair{&axes.u, &offsets[0]}, {&axes.v, &offsets[1]}}) {
    out = std::copy_n(axis->text, axis->length, out);
    out = std::copy_n(offset->text, offset->length, out);
    out = std::copy_n(" ] ", 3, out);
  }
  out = std::copy_n(alignment.text, alignment.length, out);
  kept_.Skip(reader.tokenBegin);
  kept_.Replacing(reader.tokenBegin, {text, static_cast<std::size_t>(out - text)});
  faceLine = reader.tokenLine;
  return true;
}

// Writes a face line in the bracketed-axes form.
template <bool kKeep>
void EntityConverter<kKeep>::PutBracketedFace(const BrushFace& face, std::size_t nameLength) {
  PutPointsAndName(face, nameLength);
  const AxesText& axes = kAxesText[AxesKind(BaseRow(face.points), face.rotation)];
  char* out = outputFile.Reserve(2 * (1 + sizeof(AxisText::text) + 12 + 2) + 3 * 12 + 2);
  for (const auto& [axis, offset] :
       {std::pair{&axes.u, face.xOffset}, std::pair{&axes.v, face.yOffset}}) {
    *out++ = ' ';
    out = std::copy_n(axis->text, axis->length, out);
    out = PutNumber(out, offset);
    *out++ = ' ';
    *out++ = ']';
  }
  for (std::int32_t number : {face.rotation, face.xScale, face.yScale}) {
    *out++ = ' ';
    out = PutNumber(out, number);
  }
  *out++ = '\r';
  *out++ = '\n';
  outputFile.Commit(out);
}

Conversion::Conversion(const ConversionOptions& options) : options_(options) {
  reader.SetObserver(&hooks_);
}

void Conversion::ReaderHooks::Passing(const char* at) {
  if (conversion_.keepLayout) conversion_.kept_.UpTo(at);
}

void Conversion::ReaderHooks::Moved(const char* kept) {
  if (conversion_.keepLayout) conversion_.kept_.Moved(kept);
  conversion_.UsePreparedFaces();
}

void Conversion::ReaderHooks::BeforeFatal() {
  conversion_.outputFile.Settle();
  // What the output holds then is the text up to where the reading stopped, wherever the buffer
  // was refilled.
  if (conversion_.keepLayout) conversion_.kept_.UpTo(conversion_.reader.tokenCursor);
}

void Conversion::ReaderHooks::ReadFailed() {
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
  const bool wide = options_.wideFacePath, keep = keepLayout, axes = bracketed;
  source.SetPreparer(
      [slots, wide, keep, axes](std::size_t slot, const char* begin, const char* end) {
        slots[slot].Prepare(begin, end, wide, keep, axes);
      },
      [slots, axes](std::size_t slot, std::size_t bytes) { slots[slot].Reserve(bytes, axes); });
  reader.KeepTokenBytes(keepLayout);
  reader.BeginSourceTokens();
  UsePreparedFaces();
  prepared_.taken = 0;
  if (keepLayout) kept_.Begin(source);
  worldKeyDue_ = bracketed;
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
