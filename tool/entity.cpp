#include "tool/entity.h"

#include <charconv>
#include <cstring>
#include <deque>

#include "tool/tokens.h"

namespace korvel {

TextWriter outputFile;
EntityRecord currentEntity = {nullptr};

namespace {

// Pair records are reused from one entity to the next, so a map allocates only for the most
// pairs any one entity holds. A deque keeps them where they are as it grows.
std::deque<KeyValuePair> pairPool;
std::size_t pairsInUse = 0;

bool IsNumberSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool NextNumber(std::int32_t* value) {
  NextToken(false);
  return ReadNumber(tokenText, value);
}

char* PutNumber(char* out, std::int32_t value) {
  return std::to_chars(out, out + 11, value).ptr;
}

// One token of a face line must begin with `mark`; only its first character is looked at.
bool NextMark(char mark) {
  NextToken(false);
  return tokenText[0] == mark;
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

int ParseEntity() {
  if (!NextToken(true)) return 0;
  if (std::strcmp(tokenText, "{") != 0) FatalError("ParseEntity: { not found");
  outputFile.Put("{\n");
  currentEntity.pairs = nullptr;
  pairsInUse = 0;
  for (;;) {
    if (!NextToken(true)) FatalError("ParseEntity: EOF without closing brace");
    if (std::strcmp(tokenText, "}") == 0) break;
    if (std::strcmp(tokenText, "{") == 0) {
      if (!ConvertBrush()) return -1;
    } else {
      ParsePair();
    }
  }
  for (const KeyValuePair* pair = currentEntity.pairs; pair != nullptr; pair = pair->next) {
    outputFile.Put("\"");
    outputFile.Put(pair->key);
    outputFile.Put("\" \"");
    outputFile.Put(pair->value);
    outputFile.Put("\"\n");
  }
  outputFile.Put("}\n");
  return 1;
}

void ParsePair() {
  if (pairsInUse == pairPool.size()) pairPool.emplace_back();
  KeyValuePair* pair = &pairPool[pairsInUse++];
  pair->key.assign(tokenText);
  pair->next = currentEntity.pairs;
  currentEntity.pairs = pair;
  NextToken(false);
  pair->value.assign(tokenText);
}

bool ConvertBrush() {
  outputFile.Put("{\n");
  for (;;) {
    // At the end of the text the previous token stays current and is judged below.
    NextToken(true);
    if (tokenText[0] == '}') {
      outputFile.Put("}\n");
      return true;
    }
    PushBackToken();

    BrushFace face;
    for (auto& point : face.points) {
      if (!NextMark('(')) return false;
      for (std::int32_t& coordinate : point) {
        if (!NextNumber(&coordinate)) return false;
      }
      if (!NextMark(')')) return false;
    }
    NextToken(false);
    std::memcpy(face.textureName, tokenText, std::strlen(tokenText) + 1);
    face.rotation = 0;
    face.xScale = 1;
    face.yScale = 1;
    std::int32_t flags = 0;
    if (!NextNumber(&face.xOffset) || !NextNumber(&face.yOffset) || !NextNumber(&flags)) {
      return false;
    }
    // Bit 0 turns the texture a quarter turn; the mirror bits then trade axes.
    switch (flags & 7) {
      case 1: face.rotation = 90; face.xScale = -1; break;
      case 2: face.xScale = -1; break;
      case 3: face.rotation = 90; face.xScale = -1; face.yScale = -1; break;
      case 4: face.yScale = -1; break;
      case 5: face.rotation = 90; break;
      case 6: face.xScale = -1; face.yScale = -1; break;
      case 7: face.rotation = 90; face.yScale = -1; break;
      default: break;
    }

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
    outputFile.Put(face.textureName);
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
}

}  // namespace korvel
