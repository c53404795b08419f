#include "tool/entity.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <deque>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tool/conversion.h"
#include "tool/tokens.h"

namespace korvel {

namespace {

bool IsNumberSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char* PutNumber(char* out, std::int32_t value) { return std::to_chars(out, out + 11, value).ptr; }

using Byte = unsigned char;

// The longest face line the direct path takes, counted from just after its opening "(" to its
// line feed; longer lines go token by token. It is read in blocks of 16 bytes, each bit of a mask
// word standing for one byte of it.
constexpr int kDirectLineMost = 256;
constexpr int kLineBlocks = kDirectLineMost / 16;
constexpr int kLineWords = kDirectLineMost / 64;

// A face line holds 18 tokens after its first "(", each after one space: x y z ) ( x y z ) ( x y
// z ) name xOffset yOffset flags. Tokens by their place:
constexpr int kNameToken = 14, kFlagsToken = 17, kLineTokens = 18;
constexpr int kNumberTokens[] = {0, 1, 2, 5, 6, 7, 10, 11, 12, 15, 16};
struct MarkToken {
  int token;
  char mark;
};
constexpr MarkToken kMarkTokens[] = {{3, ')'}, {4, '('}, {8, ')'}, {9, '('}, {13, ')'}};

// Room in the output for one face line as the direct path writes it: the "(", the line's blocks
// stored whole, and the padded suffix stored whole after the offsets.
constexpr std::size_t kFaceLineMost = 1 + kDirectLineMost + 32;

// The bytes of a line by class, one bit per byte from the line's first byte; the word after the
// line's last is 0 in `space`, so that a mask shifted down by one may take its top bit from there.
struct LineClasses {
  std::uint64_t space[kLineWords + 1];
  std::uint64_t other[kLineWords];  // neither a space, a digit, "-" nor "."
  std::uint64_t minus[kLineWords];
  std::uint64_t dot[kLineWords];
  std::uint64_t zero[kLineWords];
};

// Classifies the line at `p`, of which kDirectLineMost + 16 bytes may be read, and copies it whole
// blocks at a time to `out` (up to 15 bytes past its end). Returns the index of its first byte
// below 0x20, or -1 when none comes within kDirectLineMost bytes.
inline int ClassifyLine(const Byte* p, char* out, LineClasses& classes) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' '), minus = _mm_set1_epi8('-'), dot = _mm_set1_epi8('.');
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9), control = _mm_set1_epi8(0x1f);
  for (int word = 0; word < kLineWords; ++word) {
    std::uint64_t spaces = 0, others = 0, minuses = 0, dots = 0, zeros = 0;
    for (int block = 0; block < 4; ++block) {
      const int at = 64 * word + 16 * block;
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), bytes);
      const __m128i isSpace = _mm_cmpeq_epi8(bytes, space);
      const __m128i isMinus = _mm_cmpeq_epi8(bytes, minus);
      const __m128i isDot = _mm_cmpeq_epi8(bytes, dot);
      const __m128i digit = _mm_sub_epi8(bytes, zero);
      const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit);
      const __m128i numeric =
          _mm_or_si128(_mm_or_si128(isSpace, isDigit), _mm_or_si128(isMinus, isDot));
      auto bits = [block](__m128i v) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)))
               << (16 * block);
      };
      spaces |= bits(isSpace);
      others |= bits(numeric) ^ (std::uint64_t{0xFFFF} << (16 * block));
      minuses |= bits(isMinus);
      dots |= bits(isDot);
      zeros |= bits(_mm_cmpeq_epi8(bytes, zero));
      const unsigned controls = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes)));
      if (controls != 0) {
        classes.space[word] = spaces;
        classes.other[word] = others;
        classes.minus[word] = minuses;
        classes.dot[word] = dots;
        classes.zero[word] = zeros;
        classes.space[word + 1] = 0;
        return at + std::countr_zero(controls);
      }
    }
    classes.space[word] = spaces;
    classes.other[word] = others;
    classes.minus[word] = minuses;
    classes.dot[word] = dots;
    classes.zero[word] = zeros;
  }
  return -1;
#else
  // The same, a byte at a time.
  for (int word = 0; word < kLineWords; ++word) {
    classes.space[word] = classes.other[word] = classes.minus[word] = classes.dot[word] =
        classes.zero[word] = 0;
  }
  for (int i = 0; i < kDirectLineMost; ++i) {
    const Byte c = p[i];
    out[i] = static_cast<char>(c);
    if (c < 0x20) {
      classes.space[(i >> 6) + 1] = 0;
      return i;
    }
    const std::uint64_t bit = std::uint64_t{1} << (i & 63);
    const int word = i >> 6;
    if (c == ' ') classes.space[word] |= bit;
    if (c == '-') classes.minus[word] |= bit;
    if (c == '.') classes.dot[word] |= bit;
    if (c == '0') classes.zero[word] |= bit;
    if (c != ' ' && c != '-' && c != '.' && (c < '0' || c > '9')) classes.other[word] |= bit;
  }
  return -1;
#endif
}

// Copies `count` bytes from `from`, which holds at least 16 bytes more, to `to`, which may be
// written up to 15 bytes past them.
inline char* CopySpan(char* to, const char* from, int count) {
#if defined(__SSE2__)
  for (int i = 0; i < count; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
  }
#else
  std::memcpy(to, from, static_cast<std::size_t>(count));
#endif
  return to + count;
}

// For each byte of a mask, the places of its set bits, in the bytes of a word from the lowest up,
// and their count.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
struct SpacePlaces {
  std::uint64_t places[256];
  std::uint8_t count[256];
};
constexpr SpacePlaces kSpacePlaces = [] {
  SpacePlaces table{};
  for (unsigned eight = 0; eight < 256; ++eight) {
    int n = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((eight >> bit) & 1) table.places[eight] |= std::uint64_t{bit} << (8 * n++);
    }
    table.count[eight] = static_cast<std::uint8_t>(n);
  }
  return table;
}();

// The bits of [0, end) in mask word `word`.
inline std::uint64_t BitsBelow(int word, int end) {
  const int n = end - 64 * word;
  return n <= 0 ? 0 : n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// True when each token's length (the distance from its space to the next, less one) lies within
// the bounds for its place, given as distances for tokens 0 to 15.
struct TokenBounds {
  std::uint8_t least[16], most[16];
};
constexpr TokenBounds MakeTokenBounds(std::uint8_t numberMost) {
  TokenBounds bounds{};
  for (int token = 0; token < 16; ++token) {
    bounds.least[token] = 2;
    bounds.most[token] = numberMost;
  }
  for (const MarkToken& mark : kMarkTokens) bounds.most[mark.token] = 2;
  bounds.most[kNameToken] = kTokenSize;
  return bounds;
}
// Numbers of up to nine characters always fit in 32 bits; any token past 127 is the token
// reader's to report.
constexpr TokenBounds kPlainBounds = MakeTokenBounds(10);
constexpr TokenBounds kTokenBounds = MakeTokenBounds(kTokenSize);

inline bool TokensWithin(const std::uint8_t* at, const TokenBounds& bounds) {
#if defined(__SSE2__)
  const __m128i gaps = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  const __m128i least = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bounds.least));
  const __m128i most = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bounds.most));
  const __m128i within = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(gaps, least), gaps),
                                       _mm_cmpeq_epi8(_mm_min_epu8(gaps, most), gaps));
  return _mm_movemask_epi8(within) == 0xFFFF;
#else
  for (int token = 0; token < 16; ++token) {
    const int gap = at[token + 1] - at[token];
    if (gap < bounds.least[token] || gap > bounds.most[token]) return false;
  }
  return true;
#endif
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the number token at `number` (digits, "-" and "." only) as ReadNumber reads it and
// PutNumber then writes it: its sign, its integer part without leading zeros, "0" for none.
// nullptr when the number does not fit in 32 bits.
char* PutIntegerPart(char* out, const char* number) {
  const bool negative = *number == '-';
  number += negative;
  while (*number == '0') ++number;
  const char* digits = number;
  while (IsDigit(*number)) ++number;
  const auto count = static_cast<std::size_t>(number - digits);
  if (count > 10 ||
      (count == 10 && std::memcmp(digits, negative ? "2147483648" : "2147483647", 10) > 0)) {
    return nullptr;
  }
  if (count == 0) {
    *out = '0';
    return out + 1;
  }
  *out = '-';
  out += negative;
  std::memcpy(out, digits, count);
  return out + count;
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
// when it is written the usual way: tokens one space apart, single-character marks, numbers of
// digits, "-" and ".", a texture name that reads back bare, the whole line (up to LF or CR LF)
// within kDirectLineMost bytes. Numbers that print back as they stand are copied with the line in
// one piece; the others ("12.5", "-0", "007") are rewritten where they stand. Leaves the reader
// exactly as the token by token path would (cursor after the flags, tokenText holding them) and
// returns true; returns false, having changed nothing, for any other line, which the general path
// then reads.
bool Conversion::ConvertPlainFace() {
  // Reading ahead may move the text, and tokenCursor with it.
  constexpr std::size_t kRead = kDirectLineMost + 16;
  const auto* limit = reinterpret_cast<const Byte*>(TokenTextReadable(kRead));
  const auto* p = reinterpret_cast<const Byte*>(tokenCursor);
  char* out = outputFile.Reserve(kFaceLineMost);
  // Near the end of what may be read, the line is read from a copy ending in NULs.
  alignas(16) Byte near[kRead];
  const Byte* read = p;
  if (static_cast<std::size_t>(limit - p) < kRead) {
    std::memset(near, 0, sizeof near);
    std::memcpy(near, p, static_cast<std::size_t>(limit - p));
    read = near;
  }
  LineClasses classes;
  char* text = out + 1;  // the line as it was read, until odd numbers are rewritten
  const int end = ClassifyLine(read, text, classes);
  // The line ends in LF or CR LF within what may be read.
  if (end < 0 || p + end + 1 >= limit) return false;
  if (text[end] != '\n' && (text[end] != '\r' || p + end + 2 >= limit || p[end + 1] != '\n')) {
    return false;
  }

  // Exactly 18 spaces, the first at the start: token k runs from after space k to space k + 1.
  // A line is shorter than 256 bytes, so each place fits a byte.
  alignas(16) std::uint8_t at[kDirectLineMost + 16];
  int spaces = 0;
  const int lastWord = end >> 6;
  for (int word = 0; word <= lastWord; ++word) {
    // Eight bytes of the line at a time: the places of their spaces come from a table.
    std::uint64_t bits = classes.space[word] & BitsBelow(word, end);
    std::uint64_t base = kOnes * static_cast<std::uint64_t>(64 * word);
    for (; bits != 0; bits >>= 8, base += kOnes * 8) {
      const unsigned eight = bits & 0xFF;
      const std::uint64_t places = kSpacePlaces.places[eight] + base;
      std::memcpy(at + spaces, &places, 8);
      spaces += kSpacePlaces.count[eight];
      if (spaces > kLineTokens) return false;
    }
  }
  if (spaces != kLineTokens || at[0] != 0) return false;
  at[kLineTokens] = static_cast<std::uint8_t>(end);
  // Tokens 0 to 15 by the table, the second offset and the flags here.
  const int secondOffset = at[kFlagsToken] - at[kFlagsToken - 1], flagsGap = end - at[kFlagsToken];
  if (secondOffset < 2 || secondOffset > kTokenSize || flagsGap < 2 || flagsGap > kTokenSize) {
    return false;
  }
  const bool plainLengths = TokensWithin(at, kPlainBounds) && secondOffset <= 10;
  if (!plainLengths && !TokensWithin(at, kTokenBounds)) return false;
  for (const MarkToken& mark : kMarkTokens) {
    if (text[at[mark.token] + 1] != mark.mark) return false;
  }
  // A quote or a comment where the name begins is the general path's to judge.
  const int nameStart = at[kNameToken] + 1, nameEnd = at[kNameToken + 1];
  if (text[nameStart] == '"' || (text[nameStart] == '/' && text[nameStart + 1] == '/')) {
    return false;
  }
  const int flagsStart = at[kFlagsToken];

  // Numbers hold only digits, "-" and "."; those that do not print back as they stand are odd: a
  // ".", a "-" inside, a "-" alone, a leading "0" with more after it, "-0".
  std::uint64_t odd[kLineWords], others[kLineWords];
  std::uint64_t any = 0, spaceCarry = 0, signCarry = 0;
  for (int word = 0; word <= lastWord; ++word) {
    const std::uint64_t space = classes.space[word];
    const std::uint64_t starts = (space << 1) | spaceCarry;
    const std::uint64_t beforeSpace = (space >> 1) | (classes.space[word + 1] << 63);
    const std::uint64_t name = BitsBelow(word, nameEnd) & ~BitsBelow(word, nameStart);
    const std::uint64_t numbers = BitsBelow(word, end) & ~name;
    others[word] = classes.other[word] & numbers;
    const std::uint64_t sign = classes.minus[word] & starts;
    const std::uint64_t zero = classes.zero[word];
    odd[word] = (classes.dot[word] | (classes.minus[word] & ~starts) | (sign & beforeSpace) |
                 (zero & starts & ~beforeSpace) | (zero & ((sign << 1) | signCarry))) &
                BitsBelow(word, flagsStart) & ~name;
    any |= odd[word];
    spaceCarry = space >> 63;
    signCarry = sign >> 63;
  }
  // Outside the name the only other bytes are the five marks, the lowest five of them.
  int marks = 0;
  for (int word = 0; word <= lastWord; ++word) {
    std::uint64_t bits = others[word];
    for (; bits != 0 && marks < 5; ++marks) bits &= bits - 1;
    if (bits != 0) return false;
  }
  if (marks != 5) return false;
  if (!plainLengths) {
    // Numbers of ten characters or more may not fit in 32 bits: they are read out like odd ones.
    for (int token : kNumberTokens) {
      if (at[token + 1] - at[token] > 10) {
        const int start = at[token] + 1;
        odd[start >> 6] |= std::uint64_t{1} << (start & 63);
        any = 1;
      }
    }
  }

  // The flags, as ReadNumber reads them: a sign, then the digits up to the first other byte.
  const int flagsLength = end - flagsStart - 1;
  // The flags' bytes, kept for tokenText: rewriting odd numbers may overwrite them in the output.
  alignas(16) char flagsText[kTokenSize];
  std::memcpy(flagsText, text + flagsStart + 1, 16);
  if (flagsLength >= 16) {
    std::memcpy(flagsText, text + flagsStart + 1, static_cast<std::size_t>(flagsLength));
  }
  const char* digits = flagsText;
  const bool negative = *digits == '-';
  digits += negative;
  std::uint32_t flags = 0;
  for (int count = 0; IsDigit(*digits); ++digits) {
    if (++count > 9) return false;
    flags = flags * 10 + static_cast<std::uint32_t>(*digits - '0');
  }
  if (negative) flags = 0u - flags;
  char* next = text + flagsStart;
  if (any != 0) {
    // Each odd number is written as it reads, and the text between copied after it, from a copy
    // of the line: the rewritten line is never longer, but its copies run up to 15 bytes on.
    alignas(16) char line[kDirectLineMost + 16];
    CopySpan(line, text, end + 1);
    char* to = text;
    int from = 0;
    int token = 0;
    for (int word = 0; word <= lastWord; ++word) {
      for (std::uint64_t bits = odd[word]; bits != 0; bits &= bits - 1) {
        const int bit = 64 * word + std::countr_zero(bits);
        if (bit < from) continue;
        while (at[token + 1] < bit) ++token;
        const int start = at[token] + 1;
        to = CopySpan(to, line + from, start - from);
        to = PutIntegerPart(to, line + start);
        if (to == nullptr) return false;
        from = at[token + 1];
      }
    }
    next = CopySpan(to, line + from, flagsStart - from);
  }
  *out = '(';
  const FlagSuffix& suffix = kFlagSuffix[flags & 7];
  std::memcpy(next, suffix.text, sizeof suffix.text);

  // The flags stay the current token, as when read token by token.
  std::memcpy(tokenText, flagsText, flagsLength < 16 ? 16 : static_cast<std::size_t>(flagsLength));
  tokenText[flagsLength] = 0;

  tokenLength_ = static_cast<std::size_t>(flagsLength);
  tokenCursor = reinterpret_cast<const char*>(p + end);
  outputFile.Commit(next + suffix.length);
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
  currentEntity.pairs.clear();
  for (;;) {
    if (!NextToken(true)) FatalError("ParseEntity: EOF without closing brace");
    if (std::strcmp(tokenText, "}") == 0) break;
    if (std::strcmp(tokenText, "{") == 0) {
      if (!ConvertBrush()) return -1;
    } else {
      ParsePair();
    }
  }
  const char* text = currentEntity.text.data();
  for (auto pair = currentEntity.pairs.rbegin(); pair != currentEntity.pairs.rend(); ++pair) {
    char* out = outputFile.Reserve(pair->length);
    std::memcpy(out, text + pair->offset, pair->length);
    outputFile.Commit(out + pair->length);
  }
  PutBraceLine('}');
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
  PutBraceLine('{');
  for (;;) {
    // A face line's "(" at the start of the next line is taken as NextToken would take it.
    const char* next = tokenCursor;
    next += next[0] == '\r' && next[1] == '\n' ? 2 : next[0] == '\n' ? 1 : 0;
    if (next != tokenCursor && !tokenPushedBack && next[0] == '(' && next[1] == ' ') {
      tokenCursor = next + 1;
      ++tokenLine;
      tokenText[0] = '(';
      tokenText[1] = 0;
      tokenLength_ = 1;
      if (ConvertPlainFace()) continue;
      PushBackToken();
    } else {
      // At the end of the text the previous token stays current and is judged below.
      NextToken(true);
      if (tokenText[0] == '}') {
        PutBraceLine('}');
        return true;
      }
      if (tokenText[0] == '(' && tokenText[1] == 0 && ConvertPlainFace()) continue;
      PushBackToken();
    }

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
