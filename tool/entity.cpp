#include "tool/entity.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <deque>

#include "tool/conversion.h"
#include "tool/tokens.h"

namespace korvel {

namespace {

bool IsNumberSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char* PutNumber(char* out, std::int32_t value) { return std::to_chars(out, out + 11, value).ptr; }

using Byte = unsigned char;

// Room enough in the output for one face line as the direct path writes it, whole words at a
// time: nine numbers of up to seven bytes, the marks, a texture name of up to 127 characters, two
// offsets and the longest rotation and scales.
constexpr std::size_t kFaceLineMost = 512;

// Steps over the spacing after a token; true when another token follows on the same line.
inline bool SkipSpacing(const Byte*& p) {
  if (p[0] == ' ' && p[1] > ' ') {
    ++p;
    return true;
  }
  for (;;) {
    unsigned c = *p;
    if (c - 1u >= 0x20u) return c != 0;
    if (c == '\n') return false;
    ++p;
  }
}

// True when `p` stands at a token that is exactly the one character `mark`.
inline bool AtMark(const Byte* p, Byte mark) { return p[0] == mark && p[1] <= ' '; }

// Tokens are measured eight bytes at a time, which spares a branch per byte. A word holds the
// bytes in text order from its lowest bits up; bytes at or past the reading limit read as 0, which
// ends a token just as the text's own NUL does.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t LoadWord(const Byte* p, const Byte* limit) {
  std::uint64_t word = 0;
  if (limit - p >= 8) {
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  } else {
    for (int i = 0; p + i < limit; ++i) word |= std::uint64_t{p[i]} << (8 * i);
  }
  return word;
}

inline void StoreWord(char* out, std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  std::memcpy(out, &word, 8);
}

// The high bit of each byte of 0x20 or below (whitespace or the end), exact up to the first such
// byte: a borrow can only mark bytes after it.
inline std::uint64_t SpaceBytes(std::uint64_t word) {
  return (word - 0x21 * kOnes) & ~word & kHighBits;
}

// The high bit of each byte that is not a decimal digit.
inline std::uint64_t NonDigitBytes(std::uint64_t word) {
  std::uint64_t t = word ^ (0x30 * kOnes);  // digits become 0..9
  return (t | ((t & ~kHighBits) + 0x76 * kOnes)) & kHighBits;
}

// The length of the number token at the start of `word`, an optional "-" and digits, at most
// seven bytes in all; 0 for any other token. A "-" alone measures 1.
inline int NumberLength(std::uint64_t word) {
  std::uint64_t ends = SpaceBytes(word);
  std::uint64_t inToken = (ends & (0 - ends)) - 1;  // the bits below the token's end
  std::uint64_t minus = (word & 0xFF) == '-' ? 0x80 : 0;
  if (ends == 0 || ((NonDigitBytes(word) & inToken) ^ minus) != 0) return 0;
  return std::countr_zero(ends) / 8;
}

// Copies a number token that prints back as itself: an optional "-" and digits, no leading zero
// and no "-0". Anything else is left to the general path.
inline bool CopyPlainNumber(const Byte*& p, const Byte* limit, char*& out) {
  std::uint64_t word = LoadWord(p, limit);
  int length = NumberLength(word);
  int sign = (word & 0xFF) == '-' ? 1 : 0;
  if (length <= sign || (((word >> (8 * sign)) & 0xFF) == '0' && length > 1)) return false;
  StoreWord(out, word);
  out += length;
  p += length;
  return true;
}

// The rotation and scales for each value of the flags' three low bits. Bit 0 turns the texture a
// quarter turn; the mirror bits then trade axes.
struct FlagAlignment {
  std::int32_t rotation, xScale, yScale;
};
constexpr FlagAlignment kFlagAlignment[8] = {{0, 1, 1},  {90, -1, 1}, {0, -1, 1},  {90, -1, -1},
                                             {0, 1, -1}, {90, 1, 1},  {0, -1, -1}, {90, 1, -1}};

// The same as written at the end of a face line, padded so that each is copied whole.
struct FlagSuffix {
  char text[16];
  int length;
};
constexpr std::array<FlagSuffix, 8> kFlagSuffix = [] {
  std::array<FlagSuffix, 8> all{};
  for (std::size_t flags = 0; flags < all.size(); ++flags) {
    FlagSuffix& suffix = all[flags];
    const FlagAlignment& a = kFlagAlignment[flags];
    for (std::int32_t number : {a.rotation, a.xScale, a.yScale}) {
      suffix.text[suffix.length++] = ' ';
      if (number < 0) suffix.text[suffix.length++] = '-';
      number = number < 0 ? -number : number;
      if (number >= 10) suffix.text[suffix.length++] = static_cast<char>('0' + number / 10);
      suffix.text[suffix.length++] = static_cast<char>('0' + number % 10);
    }
    suffix.text[suffix.length++] = '\r';
    suffix.text[suffix.length++] = '\n';
  }
  return all;
}();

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

// Converts the face line whose opening "(" token has just been read, straight from the text,
// when it is written in the usual way: single-character marks, plain integers that print back
// as they stand, a plain texture name, all on one line. Leaves the reader exactly as the token
// by token path would (cursor after the flags, tokenText holding them) and returns true; returns
// false, having changed nothing, for any other line, which the general path then reads.
bool Conversion::ConvertPlainFace() {
  const auto* p = reinterpret_cast<const Byte*>(tokenCursor);
  const auto* limit = reinterpret_cast<const Byte*>(TokenTextReadable(kFaceLineMost));
  char* out = outputFile.Reserve(kFaceLineMost);
  for (int point = 0; point < 3; ++point) {
    if (point > 0) {
      if (!SkipSpacing(p) || !AtMark(p, '(')) return false;
      ++p;
    }
    *out++ = '(';
    for (int axis = 0; axis < 3; ++axis) {
      if (!SkipSpacing(p)) return false;
      *out++ = ' ';
      if (!CopyPlainNumber(p, limit, out)) return false;
    }
    if (!SkipSpacing(p) || !AtMark(p, ')')) return false;
    ++p;
    std::memcpy(out, " ) ", 3);
    out += 3;
  }

  // A quote or a comment where the name would begin is the general path's to judge; what is left
  // is a name that reads back bare: not empty, and ended by the first byte of 0x20 or below.
  if (!SkipSpacing(p) || *p == '"' || (p[0] == '/' && p[1] == '/')) return false;
  for (int stored = 0;; stored += 8) {
    // A name too long for the token reader is its to report; the room reserved ends soon after.
    if (stored >= kTokenSize) return false;
    std::uint64_t word = LoadWord(p, limit);
    StoreWord(out, word);
    if (std::uint64_t ends = SpaceBytes(word)) {
      int length = std::countr_zero(ends) / 8;
      if (stored + length >= kTokenSize) return false;
      out += length;
      p += length;
      break;
    }
    out += 8;
    p += 8;
  }

  for (int offset = 0; offset < 2; ++offset) {
    if (!SkipSpacing(p)) return false;
    *out++ = ' ';
    if (!CopyPlainNumber(p, limit, out)) return false;
  }

  if (!SkipSpacing(p)) return false;
  std::uint64_t word = LoadWord(p, limit);
  int length = NumberLength(word);
  int sign = (word & 0xFF) == '-' ? 1 : 0;
  if (length <= sign) return false;
  std::uint32_t flags = 0;
  for (int i = sign; i < length; ++i) {
    flags = flags * 10 + static_cast<std::uint32_t>((word >> (8 * i)) & 0xFF) - '0';
  }
  if (sign != 0) flags = 0u - flags;
  const FlagSuffix& suffix = kFlagSuffix[flags & 7];
  std::memcpy(out, suffix.text, sizeof suffix.text);
  out += suffix.length;

  p += length;
  // A token that ran on past the reading limit was measured short, which leaves the line's end
  // at or past that limit: such a line is the general path's.
  if (p >= limit) return false;
  // The flags stay the current token, as when read token by token.
  StoreWord(tokenText, word);
  tokenText[length] = 0;
  tokenLength_ = static_cast<std::size_t>(length);
  tokenCursor = reinterpret_cast<const char*>(p);
  outputFile.Commit(out);
  return true;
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
  if (!NextToken(true)) return 0;
  if (std::strcmp(tokenText, "{") != 0) FatalError("ParseEntity: { not found");
  PutBraceLine('{');
  currentEntity.pairs = nullptr;
  pairsInUse_ = 0;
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
  PutBraceLine('}');
  return 1;
}

void Conversion::ParsePair() {
  if (pairsInUse_ == pairPool_.size()) pairPool_.emplace_back();
  KeyValuePair* pair = &pairPool_[pairsInUse_++];
  pair->key.assign(tokenText, tokenLength_);
  pair->next = currentEntity.pairs;
  currentEntity.pairs = pair;
  NextToken(false);
  pair->value.assign(tokenText, tokenLength_);
}

bool Conversion::ConvertBrush() {
  PutBraceLine('{');
  for (;;) {
    // At the end of the text the previous token stays current and is judged below.
    NextToken(true);
    if (tokenText[0] == '}') {
      PutBraceLine('}');
      return true;
    }
    if (tokenText[0] == '(' && tokenText[1] == 0 && ConvertPlainFace()) continue;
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
    std::size_t nameLength = tokenLength_;
    std::memcpy(face.textureName, tokenText, nameLength + 1);
    std::int32_t flags = 0;
    if (!NextNumber(&face.xOffset) || !NextNumber(&face.yOffset) || !NextNumber(&flags)) {
      return false;
    }
    const FlagAlignment& alignment = kFlagAlignment[flags & 7];
    face.rotation = alignment.rotation;
    face.xScale = alignment.xScale;
    face.yScale = alignment.yScale;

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
}

int Conversion::ConvertEntities() {
  entityCount = 0;
  int result;
  while ((result = ParseEntity()) == 1) ++entityCount;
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
