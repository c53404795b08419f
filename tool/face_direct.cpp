// The direct face path: face lines written the usual way, converted straight from the text by
// classifying their bytes as bit sets, in a portable instance and one for wide processors chosen
// when the run starts. It must convert every line it takes exactly as the token-by-token path in
// conversion.cpp would.
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>

#include "tool/axes.h"
#include "tool/conversion.h"
#include "tool/face_text.h"

#if KORVEL_WIDE_FACE_PATH
#include <immintrin.h>
// glibc's record of the processor, made as it starts.
#if defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define KORVEL_CPU_FEATURES_OF_LIBC 1
#endif
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvel {

namespace {

using Byte = unsigned char;

// A set of a face line's bytes, one bit for each from the byte after its opening "(".
__extension__ typedef unsigned __int128 LineBits;  // NOLINT(modernize-use-using)

// A face line is read in 128 bytes from just after its opening "(", so that each set of its bytes
// fits one LineBits; a line whose end does not come within them goes token by token.
constexpr std::size_t kLineRead = 128;
// What the direct path reads of the text: the line, and a span copied whole 16 bytes at a time, or
// an offset 32.
constexpr std::size_t kTextRead = kLineRead + 48;
// Room in the output for one face line as the direct path writes it: the "(", the line's bytes
// stored whole, and the padded suffix stored whole after the offsets, or the axes with the
// offsets and the suffix.
constexpr std::size_t kFaceLineMost = 1 + kLineRead + 96;

// A face line holds 18 tokens after its first "(", each after one space: x y z ) ( x y z ) ( x y
// z ) name xOffset yOffset flags. Tokens by their place, as bits of a pattern:
constexpr int kLineTokens = 18;
constexpr std::uint64_t kMarkTokens = (1u << 3) | (1u << 4) | (1u << 8) | (1u << 9) | (1u << 13);
constexpr std::uint64_t kCloseTokens = (1u << 3) | (1u << 8) | (1u << 13);
constexpr std::uint64_t kNameAndFlagsTokens = (1u << 14) | (1u << 15) | (1u << 17);

[[gnu::always_inline]] inline LineBits Bit(int at) { return LineBits{1} << at; }
[[gnu::always_inline]] inline LineBits Below(int at) { return Bit(at) - 1; }
[[gnu::always_inline]] inline bool Has(LineBits bits, int at) { return ((bits >> at) & 1) != 0; }
[[gnu::always_inline]] inline std::uint64_t Low(LineBits bits) {
  return static_cast<std::uint64_t>(bits);
}
[[gnu::always_inline]] inline std::uint64_t High(LineBits bits) {
  return static_cast<std::uint64_t>(bits >> 64);
}
[[gnu::always_inline]] inline int Lowest(LineBits bits) {
  return Low(bits) != 0 ? std::countr_zero(Low(bits)) : 64 + std::countr_zero(High(bits));
}
[[gnu::always_inline]] inline int Highest(LineBits bits) {
  // By a select rather than a branch, which lines of either length in turn would keep mistaking.
  const int high = std::countl_zero(High(bits)), low = std::countl_zero(Low(bits));
  return 127 - high - (high == 64 ? low : 0);
}
[[gnu::always_inline]] inline LineBits LowestBit(LineBits bits) { return bits & (~bits + 1); }

// The bytes of a line by class; `end` is the index of its first byte below 0x20, or -1 when none
// comes within kLineRead bytes. Bits from `end` on are not to be relied on.
struct LineClasses {
  LineBits space, digit, zero, minus, other, close, open;  // other: no space, digit, "-" or "."
  int end;
};

// Gathers the masks of a line's blocks, lowest first, into one set; built in registers, so that
// reading the set back never waits on the stores of its pieces.
template <class Piece, std::size_t kBlocks>
[[gnu::always_inline]] inline LineBits Gather(const std::array<Piece, kBlocks>& pieces) {
  constexpr int kPerHalf = 64 / (8 * sizeof(Piece));
  std::uint64_t low = 0, high = 0;
  for (int i = 0; i < kPerHalf; ++i) {
    low |= std::uint64_t{pieces[static_cast<std::size_t>(i)]} << (8 * sizeof(Piece) * i);
    high |= std::uint64_t{pieces[static_cast<std::size_t>(i + kPerHalf)]}
            << (8 * sizeof(Piece) * i);
  }
  return LineBits{low} | (LineBits{high} << 64);
}

// The index of the lowest set bit, or -1 for none.
[[gnu::always_inline]] inline int LowestOrNone(LineBits bits) {
  return bits == 0 ? -1 : Lowest(bits);
}

// Classifies the kLineRead bytes at `p` and copies them to `out`.
[[gnu::always_inline]] inline void ClassifyLine(const Byte* p, char* out, LineClasses& classes) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' '), zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  const __m128i minus = _mm_set1_epi8('-'), dot = _mm_set1_epi8('.'), control = _mm_set1_epi8(0x1f);
  const __m128i close = _mm_set1_epi8(')'), open = _mm_set1_epi8('(');
  using Pieces = std::array<std::uint16_t, 8>;
  Pieces spaces, digits, zeros, minuses, others, closes, opens, controls;
  for (std::size_t block = 0; block < 8; ++block) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * block));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * block), bytes);
    auto bits = [](__m128i v) { return static_cast<std::uint16_t>(_mm_movemask_epi8(v)); };
    const __m128i digit = _mm_sub_epi8(bytes, zero);
    const __m128i isSpace = _mm_cmpeq_epi8(bytes, space);
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit);
    const __m128i isMinus = _mm_cmpeq_epi8(bytes, minus);
    const __m128i numeric = _mm_or_si128(_mm_or_si128(isSpace, isDigit),
                                         _mm_or_si128(isMinus, _mm_cmpeq_epi8(bytes, dot)));
    spaces[block] = bits(isSpace);
    digits[block] = bits(isDigit);
    zeros[block] = bits(_mm_cmpeq_epi8(bytes, zero));
    minuses[block] = bits(isMinus);
    others[block] = static_cast<std::uint16_t>(~bits(numeric));
    closes[block] = bits(_mm_cmpeq_epi8(bytes, close));
    opens[block] = bits(_mm_cmpeq_epi8(bytes, open));
    controls[block] = bits(_mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes));
  }
  classes = {Gather(spaces), Gather(digits), Gather(zeros), Gather(minuses),
             Gather(others), Gather(closes), Gather(opens), LowestOrNone(Gather(controls))};
#else
  // The same, a byte at a time.
  classes = LineClasses{};
  classes.end = -1;
  for (int i = 0; i < static_cast<int>(kLineRead); ++i) {
    const Byte c = p[i];
    out[i] = static_cast<char>(c);
    if (c < 0x20) {
      classes.end = i;
      return;
    }
    const LineBits bit = Bit(i);
    if (c == ' ') classes.space |= bit;
    if (c >= '0' && c <= '9') classes.digit |= bit;
    if (c == '0') classes.zero |= bit;
    if (c == '-') classes.minus |= bit;
    if (c != ' ' && c != '-' && c != '.' && (c < '0' || c > '9')) classes.other |= bit;
    if (c == ')') classes.close |= bit;
    if (c == '(') classes.open |= bit;
  }
#endif
}

// Copies `count` bytes from `from`, which holds at least 16 bytes more, to `to`, which may be
// written up to 15 bytes past them.
[[gnu::always_inline]] inline char* CopySpan(char* to, const char* from, int count) {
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

// Bit operations the direct path is built on, in the plain instruction set.
struct PortableOps {
  [[gnu::always_inline]] static void Classify(const Byte* p, char* out, LineClasses& classes) {
    ClassifyLine(p, out, classes);
  }
  [[gnu::always_inline]] static int Count(std::uint64_t bits) { return std::popcount(bits); }
  // The low bits of `pattern` placed, lowest first, at the set bits of `mask`.
  static std::uint64_t Deposit(std::uint64_t pattern, std::uint64_t mask) {
    std::uint64_t deposited = 0;
    for (; pattern != 0 && mask != 0; pattern >>= 1, mask &= mask - 1) {
      if ((pattern & 1) != 0) deposited |= mask & (~mask + 1);
    }
    return deposited;
  }
  // The bits of `bits` at the set bits of `mask`, gathered lowest first, one step for each of
  // those of `mask`.
  static constexpr bool kExtractsAtOnce = false;
  static std::uint64_t Extract(std::uint64_t bits, std::uint64_t mask) {
    std::uint64_t extracted = 0;
    for (int at = 0; mask != 0; ++at, mask &= mask - 1) {
      if ((bits & mask & (~mask + 1)) != 0) extracted |= std::uint64_t{1} << at;
    }
    return extracted;
  }
  // Copies the first `count` bytes of `from` to `to` without those in `drop`; `from` holds at
  // least 16 bytes more, and `to` may be written up to 15 bytes past what is kept.
  [[gnu::always_inline]] static char* Compact(char* to, const char* from, LineBits drop,
                                              int count) {
    drop &= Below(count);
    int kept = 0;
    while (drop != 0) {
      const int first = Lowest(drop);
      const int after = Lowest(~(drop | Below(first)));
      to = CopySpan(to, from + kept, first - kept);
      kept = after;
      drop &= ~Below(after);
    }
    return CopySpan(to, from + kept, count - kept);
  }
};

#if KORVEL_WIDE_FACE_PATH
// The same on processors with 32-byte vectors, population count and bit deposit, chosen when the
// run starts. These expand to those instructions only inside WideFaceText, whose target they
// are; nothing else calls them.
using Wide = char __attribute__((vector_size(32)));
[[gnu::always_inline]] inline std::uint32_t WideBits(Wide v) {
  return static_cast<std::uint32_t>(__builtin_ia32_pmovmskb256(reinterpret_cast<__v32qi>(v)));
}
[[gnu::always_inline]] inline void ClassifyLineWide(const Byte* p, char* out,
                                                    LineClasses& classes) {
  using Unsigned = unsigned char __attribute__((vector_size(32)));
  using Pieces = std::array<std::uint32_t, 4>;
  Pieces spaces, digits, zeros, minuses, others, closes, opens, controls;
  for (std::size_t block = 0; block < 4; ++block) {
    Wide bytes;
    std::memcpy(&bytes, p + 32 * block, sizeof bytes);
    std::memcpy(out + 32 * block, &bytes, sizeof bytes);
    const auto digit = reinterpret_cast<Unsigned>(bytes) - static_cast<unsigned char>('0');
    const Wide isSpace = bytes == ' ', isDigit = reinterpret_cast<Wide>(digit <= 9);
    const Wide isMinus = bytes == '-';
    spaces[block] = WideBits(isSpace);
    digits[block] = WideBits(isDigit);
    zeros[block] = WideBits(bytes == '0');
    minuses[block] = WideBits(isMinus);
    others[block] = ~WideBits(isSpace | isDigit | isMinus | (bytes == '.'));
    closes[block] = WideBits(bytes == ')');
    opens[block] = WideBits(bytes == '(');
    controls[block] = WideBits(reinterpret_cast<Wide>(reinterpret_cast<Unsigned>(bytes) < 0x20));
  }
  classes = {Gather(spaces), Gather(digits), Gather(zeros), Gather(minuses),
             Gather(others), Gather(closes), Gather(opens), LowestOrNone(Gather(controls))};
}
struct WideOps {
  [[gnu::always_inline]] static void Classify(const Byte* p, char* out, LineClasses& classes) {
    ClassifyLineWide(p, out, classes);
  }
  [[gnu::always_inline]] static int Count(std::uint64_t bits) { return __builtin_popcountll(bits); }
  [[gnu::always_inline]] static std::uint64_t Deposit(std::uint64_t pattern, std::uint64_t mask) {
    return __builtin_ia32_pdep_di(pattern, mask);
  }
  static constexpr bool kExtractsAtOnce = true;
  [[gnu::always_inline]] static std::uint64_t Extract(std::uint64_t bits, std::uint64_t mask) {
    return __builtin_ia32_pext_di(bits, mask);
  }
  // Eight bytes at a time, each gathered to its kept bytes; `to` may be written up to 7 bytes past
  // what is kept.
  [[gnu::always_inline]] static char* Compact(char* to, const char* from, LineBits drop,
                                              int count) {
    const LineBits keep = ~drop & Below(count);
    // Each half shifted by itself: a shift of the whole set takes several instructions.
    std::uint64_t half = Low(keep);
    for (int at = 0; at < count; at += 8) {
      if (at == 64) half = High(keep);
      const std::uint64_t bits = half & 0xff;
      half >>= 8;
      std::uint64_t chunk;
      std::memcpy(&chunk, from + at, sizeof chunk);
      chunk = Extract(chunk, Deposit(bits, 0x0101010101010101) * 0xff);
      std::memcpy(to, &chunk, sizeof chunk);
      to += Count(bits);
    }
    return to;
  }
};
#endif

template <class Ops>
[[gnu::always_inline]] inline int CountBits(LineBits bits) {
  return Ops::Count(Low(bits)) + Ops::Count(High(bits));
}
// The bits of `bits` at the set bits of `mask` (at most 64 of them), gathered lowest first.
template <class Ops>
[[gnu::always_inline]] inline std::uint64_t ExtractBits(LineBits bits, LineBits mask) {
  const int low = Ops::Count(Low(mask));
  const std::uint64_t high = Ops::Extract(High(bits), High(mask));
  return Ops::Extract(Low(bits), Low(mask)) | (low < 64 ? high << low : 0);
}
// The bits of `pattern` (of at most 64 bits) placed, lowest first, at the set bits of `mask`.
template <class Ops>
[[gnu::always_inline]] inline LineBits DepositBits(std::uint64_t pattern, LineBits mask) {
  const int low = Ops::Count(Low(mask));
  const std::uint64_t high = low < 64 ? Ops::Deposit(pattern >> low, High(mask)) : 0;
  return Ops::Deposit(pattern, Low(mask)) | (LineBits{high} << 64);
}

[[gnu::always_inline]] inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A face line laid out as the direct path takes it, as sets of its bytes.
struct FaceShape {
  LineBits space;        // the space before each token
  LineBits numbers;      // the eleven numbers before the flags
  LineBits digits;       // their digits
  LineBits tokenStarts;  // their first bytes
  LineBits eightDigits;  // the first of each eight digits in a row among them
  int flagsAt;
};

// Whether the line of `end` bytes at `text`, classified in `classes`, is laid out as the direct
// path takes it (see ConvertFaceTextWith); `shape` then holds where its parts stand.
template <class Ops>
[[gnu::always_inline]] inline bool ReadFaceShape(const LineClasses& classes, const char* text,
                                                 int end, FaceShape& shape) {
  // Exactly 18 non-empty tokens, each after one space, the first space at the start.
  const LineBits line = Below(end);
  const LineBits space = classes.space & line;
  if (!Has(space, 0) || (space & (space >> 1)) != 0 || Has(space, end - 1) ||
      CountBits<Ops>(space) != kLineTokens) {
    return false;
  }
  const LineBits starts = (space << 1) & line;
  const LineBits marks = DepositBits<Ops>(kMarkTokens, starts);
  const LineBits closes = DepositBits<Ops>(kCloseTokens, starts);
  const LineBits nameAndFlags = DepositBits<Ops>(kNameAndFlagsTokens, starts);
  const LineBits nameStart = LowestBit(nameAndFlags);
  const LineBits afterName = LowestBit(nameAndFlags ^ nameStart);
  const int flagsAt = Lowest(nameAndFlags ^ nameStart ^ afterName);
  const LineBits name = (afterName >> 1) - nameStart;
  // Outside the name, the only bytes that are not part of numbers are the five marks, each alone.
  if ((classes.other & line & ~name) != marks || (classes.close & marks) != closes ||
      (classes.open & marks) != (marks ^ closes) || ((marks << 1) & ~space) != 0) {
    return false;
  }
  // A quote or a comment where the name begins is the general path's to judge.
  const int nameAt = Lowest(nameStart);
  if (text[nameAt] == '"' || (text[nameAt] == '/' && text[nameAt + 1] == '/')) return false;

  // The bytes of the eleven numbers before the flags. Up to nine digits always fit in 32 bits;
  // a number with more is read token by token.
  const LineBits numbers = Below(flagsAt) & ~name & ~marks & ~space;
  const LineBits digits = classes.digit & numbers;
  const LineBits pairs = digits & (digits >> 1), fours = pairs & (pairs >> 2);
  const LineBits eights = fours & (fours >> 4);
  if ((eights & (pairs >> 8)) != 0) return false;
  shape = {space, numbers, digits, starts & numbers, eights, flagsAt};
  return true;
}

// The flags at `text`, as ReadNumber reads them: a sign, then the digits up to the first other
// byte; false for more than nine digits, which go token by token.
[[gnu::always_inline]] inline bool ReadFlags(const char* text, std::uint32_t& flags) {
  const char* flagDigits = text + (*text == '-');
  flags = 0;
  for (int count = 0; IsDigit(*flagDigits); ++flagDigits) {
    if (++count > 9) return false;
    flags = flags * 10 + static_cast<std::uint32_t>(*flagDigits - '0');
  }
  if (*text == '-') flags = 0u - flags;
  return true;
}

// Keep-layout: whether every number reads in the new form as it stands: a sign only at its start,
// at most one ".", at least one digit.
[[gnu::always_inline]] inline bool NumbersKept(const LineClasses& classes, const FaceShape& shape) {
  const LineBits space = shape.space, numbers = shape.numbers, digits = shape.digits;
  const LineBits tokenStarts = shape.tokenStarts;
  const LineBits minus = classes.minus & numbers;
  const LineBits dots = numbers & ~digits & ~minus;
  // From each number's first "." to its end: a "." there after another is a second one.
  const LineBits fromDot = ((space ^ (space - dots)) | dots) & ~space;
  // A number whose first digit or space after its start is a space has no digit.
  const LineBits reach = digits | space;
  return (minus & ~tokenStarts) == 0 && (dots & (fromDot << 1)) == 0 &&
         (((reach - tokenStarts) ^ reach) & space) == 0;
}

// The line's bytes before its flags, read at `read` and copied whole to `text`, made to print
// back as the token by token path writes them, ending at `next`, without the bytes of `drop`;
// false for a line that goes token by token.
template <class Ops>
[[gnu::always_inline]] inline bool PrintNumbers(const LineClasses& classes, const FaceShape& shape,
                                                const char* read, char* text, char*& next,
                                                LineBits& drop) {
  const LineBits space = shape.space, numbers = shape.numbers, digits = shape.digits;
  const LineBits tokenStarts = shape.tokenStarts;
  // A number prints back as it stands unless it holds a "." or a "-" past its sign, has a sign
  // alone or before a "0", or begins with a "0" that is not all of it.
  const LineBits sign = classes.minus & tokenStarts;
  const LineBits stops = numbers & ~digits & ~sign;  // a "-" or a "."
  const LineBits zeroStarts = classes.zero & tokenStarts;
  if ((stops | (sign & ((space | classes.zero) >> 1)) | (zeroStarts & ~(space >> 1))) == 0) {
    next = text + shape.flagsAt - 1;
    drop = 0;
    return true;
  }
  // Each number keeps its sign and integer part without leading zeros. The bytes to drop: from
  // the first stop to the token's end, zeros before the first other digit, and a sign alone.
  const LineBits tail = ((space ^ (space - stops)) | stops) & ~space;
  const LineBits firsts = (digits & ~tail & ~classes.zero) | stops | space;
  const LineBits lead = (firsts ^ (firsts - tokenStarts)) & ~firsts;
  const LineBits loneSign = sign & (space >> 1);
  drop = (tail | (lead & ~sign) | loneSign) & ~(zeroStarts & (space >> 1));
  // A number left with nothing, or with its sign alone, is written "0": it keeps its first zero
  // alone. Which numbers those are is known at their ends; their starts are found by their
  // place among the numbers. One without a zero (".5", "-") goes token by token.
  const LineBits reach = (numbers & ~drop & ~sign) | space;
  const LineBits emptyEnds = ((reach - tokenStarts) ^ reach) & space;
  if (emptyEnds != 0) {
    const LineBits ends = space & (numbers << 1);
    const LineBits emptyStarts = DepositBits<Ops>(ExtractBits<Ops>(emptyEnds, ends), tokenStarts);
    const LineBits zeroOrEnd = (classes.zero & numbers) | space;
    const LineBits firstZero = ((zeroOrEnd - emptyStarts) ^ zeroOrEnd) & zeroOrEnd;
    if ((firstZero & space) != 0) return false;
    drop = (drop | (emptyStarts & sign)) & ~firstZero;
  }
  next = Ops::Compact(text, read, drop, shape.flagsAt - 1);
  return true;
}

// The value of the `count` (at most nine) decimal digits at `p`, of which eight bytes may be read,
// eight at a time without a branch on each.
[[gnu::always_inline]] inline std::uint64_t DigitsValue(const char* p, int count) {
  std::uint64_t high = 0;
  if (count > 8) {
    high = static_cast<std::uint64_t>(*p++ - '0') * 100000000;
    count = 8;
  }
  std::uint64_t digits;
  std::memcpy(&digits, p, sizeof digits);
  // The first digit in the lowest byte: those after the last go off the top, zeros come in below.
  digits = count == 0 ? 0 : digits << (8 * (8 - count));
  digits = ((digits & 0x0F0F0F0F0F0F0F0F) * 2561) >> 8;
  digits = ((digits & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  digits = ((digits & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
  return high + digits;
}

// The places of the spaces before the first 14 tokens of a face line laid out as ReadFaceShape
// takes it: the three points, up to the texture name.
[[gnu::always_inline]] inline void PointSpaces(const FaceShape& shape, int (&spaces)[14]) {
  // Within the first 64 bytes, as they mostly are, where a space past them is found at 64; then
  // the rest from the next 64.
  std::uint64_t low = Low(shape.space);
  for (int& at : spaces) {
    at = std::countr_zero(low);
    low &= low - 1;
  }
  if (spaces[13] == 64) {
    std::uint64_t high = High(shape.space);
    for (int next = std::popcount(Low(shape.space)); next < 14; ++next) {
      spaces[next] = 64 + std::countr_zero(high);
      high &= high - 1;
    }
  }
}

// The nine coordinates of a face line laid out as ReadFaceShape takes it, from the line `text`
// read from the space after its first "(": integers as ReadNumber reads them, or, for numbers
// NumbersKept passed, the values as written in double precision; false for a number of more than
// 15 digits in all, which goes token by token. With kKept, for keep-layout's line writer, a
// function of its own: integers end at the next space, and no count of bits is taken, which
// measured quicker there and slower inline in the direct path.
template <class Number, bool kKept = false>
[[gnu::always_inline]] inline bool ReadPoints(const LineClasses& classes, const FaceShape& shape,
                                              const char* text, Number (&points)[3][3]) {
  // The spaces before the first 14 tokens: the three points, up to the texture name.
  int spaces[14];
  if constexpr (!kKept) {
    PointSpaces(shape, spaces);
  } else {
    // Within the first 64 bytes, as they mostly are, unless a space past them is found at 64,
    // where none is; then the rest from the next 64.
    std::uint64_t low = Low(shape.space);
    for (int& at : spaces) {
      at = std::countr_zero(low);
      low &= low - 1;
    }
    if (spaces[13] == 64) {
      int next = 0;
      while (spaces[next] != 64) ++next;
      for (std::uint64_t high = High(shape.space); next < 14; high &= high - 1) {
        spaces[next++] = 64 + std::countr_zero(high);
      }
    }
  }
  // Powers of ten held exactly: a mantissa of up to 15 digits over one of them is correctly
  // rounded, as a compiler's reading of the number is.
  static constexpr double kTens[10] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  if constexpr (kKept && !std::is_same_v<Number, double>) {
    // Numbers of digits after at most a leading "-", the usual case: each ends at the next space.
    if ((shape.numbers & ~shape.digits & ~(classes.minus & shape.tokenStarts)) == 0) {
      for (int p = 0; p < 3; ++p) {
        for (int i = 0; i < 3; ++i) {
          const int start = spaces[p * 5 + i] + 1;
          const bool negative = text[start] == '-';
          const int whole = start + negative;
          const auto number =
              static_cast<std::int32_t>(DigitsValue(text + whole, spaces[p * 5 + i + 1] - whole));
          points[p][i] = negative ? -number : number;
        }
      }
      return true;
    }
  }
  for (int p = 0; p < 3; ++p) {
    for (int i = 0; i < 3; ++i) {
      const int start = spaces[p * 5 + i] + 1;
      const bool negative = text[start] == '-';
      const int whole = start + negative;
      const int wholeDigits = std::countr_one(Low(classes.digit >> whole));
      const std::uint64_t value = DigitsValue(text + whole, wholeDigits);
      if constexpr (std::is_same_v<Number, double>) {
        int fraction = 0;
        std::uint64_t mantissa = value;
        if (text[whole + wholeDigits] == '.') {
          fraction = std::countr_one(Low(classes.digit >> (whole + wholeDigits + 1)));
          if (wholeDigits + fraction > 15) return false;
          mantissa = value * static_cast<std::uint64_t>(kTens[fraction]) +
                     DigitsValue(text + whole + wholeDigits + 1, fraction);
        }
        // Below 2^53, and so exact; a division only where there is a fraction, for its time.
        double number = static_cast<double>(static_cast<std::int64_t>(mantissa));
        if (fraction != 0) number /= kTens[fraction];
        // The sign without a branch on it, which no guess foresees.
        points[p][i] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(number) ^
                                             (std::uint64_t{negative} << 63));
      } else {
        const auto number = static_cast<std::int32_t>(value);
        points[p][i] = negative ? -number : number;
      }
    }
  }
  return true;
}

#if KORVEL_WIDE_FACE_PATH
// The wide path's reading of a face's points, four numbers at a time in 32-byte vectors, in
// functions of their own built for them.
using Lanes = __v4di;
using LaneBytes = unsigned char __attribute__((vector_size(32)));
#define KORVEL_WIDE_TARGET gnu::target("avx2,bmi,bmi2,popcnt")

[[gnu::always_inline, KORVEL_WIDE_TARGET]] inline Lanes Splat(long long value) {
  return Lanes{} + value;
}

// The value of the digits of each lane, 0 to 9 in each byte, the last in the highest byte.
[[gnu::always_inline, KORVEL_WIDE_TARGET]] inline Lanes DigitsOfLanes(Lanes digits) {
  // Pairs of digits, fours, and the two fours of each lane.
  const __v16hi pairs = __builtin_ia32_pmaddubsw256(
      reinterpret_cast<__v32qi>(digits), reinterpret_cast<__v32qi>(Splat(0x010a010a010a010a)));
  const __v8si fours =
      __builtin_ia32_pmaddwd256(pairs, reinterpret_cast<__v16hi>(Splat(0x0001006400010064)));
  return __builtin_ia32_pmuludq256(fours, reinterpret_cast<__v8si>(Splat(10000))) +
         (reinterpret_cast<Lanes>(fours) >> 32);
}

// The integer parts of the numbers whose first eight bytes are the lanes of `text`, as
// ReadPoints reads them: a "-" as the first byte, then the digits up to the first other byte;
// each number's sign and integer part take at most those eight bytes. `sign` is 1 in the lanes
// of numbers that begin with a "-", else 0.
[[gnu::always_inline, KORVEL_WIDE_TARGET]] inline Lanes WideMagnitudes(Lanes text, Lanes& sign) {
  const LaneBytes digit = reinterpret_cast<LaneBytes>(text) - static_cast<unsigned char>('0');
  const auto isDigit = reinterpret_cast<Lanes>(digit <= 9);
  const Lanes minus = reinterpret_cast<Lanes>(reinterpret_cast<LaneBytes>(text) == '-') & 0xff;
  // The number's bytes, from its first up to the first that is neither its sign nor a digit.
  const Lanes run = isDigit | minus;
  const Lanes number = (~run & (run + 1)) - 1;
  const Lanes digits = reinterpret_cast<Lanes>(digit) & isDigit & number;
  const Lanes length = reinterpret_cast<Lanes>(
      __builtin_ia32_psadbw256(reinterpret_cast<__v32qi>(number & 0x0101010101010101), __v32qi{}));
  sign = minus >> 7;
  // The last digit to the highest byte, with the sign as a leading zero.
  return DigitsOfLanes(__builtin_ia32_psllv4di(digits, 64 - 8 * length));
}

// The integer parts of the numbers at `x`, `y`, `z` and `w`, one in each lane, as WideMagnitudes
// reads them, with their signs.
[[gnu::always_inline, KORVEL_WIDE_TARGET]] inline Lanes WideIntegerParts(const char* x,
                                                                         const char* y,
                                                                         const char* z,
                                                                         const char* w) {
  long long words[4];
  std::memcpy(&words[0], x, 8);
  std::memcpy(&words[1], y, 8);
  std::memcpy(&words[2], z, 8);
  std::memcpy(&words[3], w, 8);
  Lanes sign;
  const Lanes value = WideMagnitudes(Lanes{words[0], words[1], words[2], words[3]}, sign);
  return (value ^ -sign) + sign;
}

// The base row of a face line laid out as ReadFaceShape takes it, read from `text` at the space
// after its first "(", whose numbers hold no run of eight digits: its integer points as
// ReadPoints reads them, the normal worked out in the vectors' lanes, exact in 64 bits.
[[gnu::always_inline, KORVEL_WIDE_TARGET]] inline int WideIntegerRowOf(const FaceShape& shape,
                                                                       const char* text) {
  int spaces[14];
  PointSpaces(shape, spaces);
  const char* at = text + 1;
  const Lanes p0 = WideIntegerParts(at + spaces[0], at + spaces[1], at + spaces[2], at + spaces[2]);
  const Lanes p1 = WideIntegerParts(at + spaces[5], at + spaces[6], at + spaces[7], at + spaces[7]);
  const Lanes p2 =
      WideIntegerParts(at + spaces[10], at + spaces[11], at + spaces[12], at + spaces[12]);
  const Lanes a = p0 - p1, b = p2 - p1;
  const Lanes yzx = {1, 2, 0, 3}, zxy = {2, 0, 1, 3};
  // Each difference is within 32 bits, each product within 64.
  const Lanes n = __builtin_ia32_pmuldq256(reinterpret_cast<__v8si>(__builtin_shuffle(a, yzx)),
                                           reinterpret_cast<__v8si>(__builtin_shuffle(b, zxy))) -
                  __builtin_ia32_pmuldq256(reinterpret_cast<__v8si>(__builtin_shuffle(a, zxy)),
                                           reinterpret_cast<__v8si>(__builtin_shuffle(b, yzx)));
  const std::int64_t normal[3] = {n[0], n[1], n[2]};
  return detail::RowOfNormal(normal);
}
// The numbers of keep-layout starting at `x`, `y`, `z` and `w` and ending at the spaces at `xEnd`
// and so on, one in each lane, as ReadPoints reads them in double precision: each a "-" or none,
// at most seven digits, then a "." with at most seven digits or none. Of each number the eight
// bytes from its start are read whole, and the eight bytes before its end, from `head` where they
// would begin before the line at `line`: eight bytes before a copy of its first 16.
[[gnu::always_inline, KORVEL_WIDE_TARGET]] inline __v4df WideKeptNumbers(const char* line,
                                                                         const char* head,
                                                                         const int (&spaces)[14],
                                                                         int first) {
  long long starts[4], ends[4];
  for (int i = 0; i < 4; ++i) {
    const int token = first + (i < 3 ? i : 2);
    std::memcpy(&starts[i], line + spaces[token] + 1, 8);
    const int end = spaces[token + 1];
    std::memcpy(&ends[i], first == 0 && end < 8 ? head + end : line + end - 8, 8);
  }
  const Lanes start = {starts[0], starts[1], starts[2], starts[3]};
  const auto last = reinterpret_cast<__v4du>(Lanes{ends[0], ends[1], ends[2], ends[3]});
  // The integer part, and whether it follows a sign.
  Lanes sign;
  const Lanes whole = WideMagnitudes(start, sign);
  // The digits that end the number, and the byte before them: the "." of a fraction, or else the
  // number is an integer.
  const auto lastDigit = reinterpret_cast<LaneBytes>(last) - static_cast<unsigned char>('0');
  auto before = ~reinterpret_cast<__v4du>(lastDigit <= 9);
  before |= before >> 8;
  before |= before >> 16;
  before |= before >> 32;
  const __v4du ending = ~before;
  const __v4du dot =
      reinterpret_cast<__v4du>(reinterpret_cast<LaneBytes>(last) == '.') & (ending >> 8) & ~ending;
  const auto fraction = reinterpret_cast<Lanes>(dot != 0);
  const Lanes fractionDigits =
      reinterpret_cast<Lanes>(__builtin_ia32_psadbw256(
          reinterpret_cast<__v32qi>(ending & 0x0101010101010101), __v32qi{})) &
      fraction;
  const Lanes fractionValue =
      DigitsOfLanes(reinterpret_cast<Lanes>(lastDigit) & reinterpret_cast<Lanes>(ending)) &
      fraction;
  const __v8si tens =
      __builtin_ia32_permvarsi256(__v8si{1, 10, 100, 1000, 10000, 100000, 1000000, 10000000},
                                  reinterpret_cast<__v8si>(fractionDigits));
  // Below 2^53, and so exact, as doubles from their bits; the quotient correctly rounded.
  const Lanes mantissa =
      __builtin_ia32_pmuludq256(reinterpret_cast<__v8si>(whole), tens) + fractionValue;
  const __v4df number =
      (reinterpret_cast<__v4df>(mantissa | 0x4330000000000000) - 0x1p52) /
      (reinterpret_cast<__v4df>((reinterpret_cast<Lanes>(tens) & 0xffffffff) | 0x4330000000000000) -
       0x1p52);
  return reinterpret_cast<__v4df>(reinterpret_cast<Lanes>(number) ^ (sign << 63));
}

// The base row of keep-layout's face line `line`, laid out as ReadFaceShape takes it, whose
// numbers hold no run of eight digits, from its points as written in double precision.
[[gnu::always_inline, KORVEL_WIDE_TARGET]] inline int WideKeptRowOf(const FaceShape& shape,
                                                                    const char* line) {
  int spaces[14];
  PointSpaces(shape, spaces);
  char head[24] = {};
  std::memcpy(head + 8, line, 16);
  const __v4df p0 = WideKeptNumbers(line, head, spaces, 0);
  const __v4df p1 = WideKeptNumbers(line, head, spaces, 5);
  const __v4df p2 = WideKeptNumbers(line, head, spaces, 10);
  const __v4df a = p0 - p1, b = p2 - p1;
  const Lanes yzx = {1, 2, 0, 3}, zxy = {2, 0, 1, 3};
  const __v4df n = __builtin_shuffle(a, yzx) * __builtin_shuffle(b, zxy) -
                   __builtin_shuffle(a, zxy) * __builtin_shuffle(b, yzx);
  const double normal[3] = {n[0], n[1], n[2]};
  return detail::RowOfNormal(normal);
}

// The same apart from the direct path, whose instructions are not the vectors'.
[[gnu::noinline, KORVEL_WIDE_TARGET]] int WideIntegerRow(const FaceShape& shape, const char* text) {
  return WideIntegerRowOf(shape, text);
}
#endif

// The base row of a face line laid out as ReadFaceShape takes it, read from `text` at the space
// after its first "(", from its integer points as ReadPoints reads them.
template <class Ops>
[[gnu::always_inline]] inline int IntegerPointsRow(const LineClasses& classes,
                                                   const FaceShape& shape, const char* text) {
#if KORVEL_WIDE_FACE_PATH
  if constexpr (std::is_same_v<Ops, WideOps>) {
    if (shape.eightDigits == 0) return WideIntegerRow(shape, text);
  }
#endif
  std::int32_t points[3][3];
  ReadPoints(classes, shape, text, points);
  // Nine digits at most: every coordinate lies within 30 bits.
  return SmallBaseRow(points);
}

// Writes a bracketed face line's axes with its offsets at `out`, "[ Ux Uy Uz xOffset ] [ Vx Vy
// Vz yOffset ]", the offsets being the bytes at `x` and `y` (at most 32 each, which may be read
// whole); `out` may be written up to 32 bytes past them.
[[gnu::always_inline]] inline char* PutAxes(char* out, const AxesText& axes, const char* x,
                                            std::size_t xLength, const char* y,
                                            std::size_t yLength) {
  std::memcpy(out, axes.u.text, sizeof axes.u.text);
  out += axes.u.length;
  std::memcpy(out, x, 32);
  std::memcpy(out + xLength, " ] ", 3);
  out += xLength + 3;
  std::memcpy(out, axes.v.text, sizeof axes.v.text);
  out += axes.v.length;
  std::memcpy(out, y, 32);
  std::memcpy(out + yLength, " ]", 2);
  return out + yLength + 2;
}

// The flags stay the current token, as when read token by token; `token` may be null.
[[gnu::always_inline]] inline void PutFlagsToken(char* token, const char* flagsText,
                                                 int flagsLength) {
  if (token != nullptr) {
    std::memcpy(token, flagsText, 16);
    if (flagsLength >= 16) std::memcpy(token, flagsText, static_cast<std::size_t>(flagsLength));
    token[flagsLength] = 0;
  }
}

// Whether keep-layout's face line holds integers of up to seven digits alone: they make every
// step of the normal exact in double precision too, and so give the row integers give, in 64
// bits.
[[gnu::always_inline]] inline bool KeptIntegers(const LineClasses& classes,
                                                const FaceShape& shape) {
  return (shape.numbers & ~shape.digits & ~classes.minus) == 0 && shape.eightDigits == 0;
}

// The base row of keep-layout's face line `line`, laid out as ReadFaceShape takes it, from its
// points as written; -1 for a line that goes token by token.
[[gnu::always_inline]] inline int KeptRow(const LineClasses& classes, const FaceShape& shape,
                                          const char* line) {
  if (KeptIntegers(classes, shape)) {
    std::int32_t points[3][3];
    ReadPoints<std::int32_t, true>(classes, shape, line, points);
    return SmallBaseRow(points);
  }
  double points[3][3];
  if (!ReadPoints<double, true>(classes, shape, line, points)) return -1;
  return detail::RowOf<double>(points);
}

// Keep-layout's face line `line`, laid out as ReadFaceShape takes it, written to `text` in the
// bracketed-axes form with the axes of base row `row`: the line as it stands up to its x offset,
// then the axes with the offsets as they stand, the rotation and scales of `flags` and the line
// end; the length up to that line end.
[[gnu::always_inline]] inline int PutKeptAxesLine(int row, const FaceShape& shape, const char* line,
                                                  char* text, std::uint32_t flags, int end) {
  const AxesText& axes = kAxesText[AxesKind(row, kFlagAlignment[flags & 7].rotation)];
  const int flagsAt = shape.flagsAt;
  // The offsets follow the last two spaces before the one before the flags.
  const LineBits before = shape.space & Below(flagsAt - 1);
  const int yAt = Highest(before) + 1, xAt = Highest(before & Below(yAt - 1)) + 1;
  char* next = PutAxes(text + xAt, axes, line + xAt, static_cast<std::size_t>(yAt - 1 - xAt),
                       line + yAt, static_cast<std::size_t>(flagsAt - 1 - yAt));
  *next++ = ' ';
  const FlagSuffix& replaced = kFlagText[flags & 7];
  std::memcpy(next, replaced.text, sizeof replaced.text);
  next += replaced.length;
  std::memcpy(next, line + end, 2);
  return static_cast<int>(next - text);
}

// Keep-layout's face line in the bracketed-axes form (see PutKeptAxesLine), or -1 for a line
// that goes token by token; apart from the classifying of the line, whose registers it would
// otherwise take: for the portable path, and with the wide path's instructions for it.
[[gnu::noinline]] int KeptAxesLine(const LineClasses& classes, const FaceShape& shape,
                                   const char* line, char* text, std::uint32_t flags, int end) {
  const int row = KeptRow(classes, shape, line);
  return row < 0 ? -1 : PutKeptAxesLine(row, shape, line, text, flags, end);
}
#if KORVEL_WIDE_FACE_PATH
[[gnu::noinline, KORVEL_WIDE_TARGET]] int WideKeptAxesLine(const LineClasses& classes,
                                                           const FaceShape& shape, const char* line,
                                                           char* text, std::uint32_t flags,
                                                           int end) {
  int row;
  if (shape.eightDigits != 0) {
    row = KeptRow(classes, shape, line);
  } else if ((shape.numbers & ~shape.digits & ~classes.minus) == 0) {
    row = WideIntegerRowOf(shape, line);
  } else {
    row = WideKeptRowOf(shape, line);
  }
  return row < 0 ? -1 : PutKeptAxesLine(row, shape, line, text, flags, end);
}
#endif

// Converts a face line read from just after its "(", straight from the text, when it is written
// the usual way: tokens one space apart, single-character marks, numbers of digits, "-" and ".", a
// texture name that reads back bare, the whole line (up to LF or CR LF) within 128 bytes and
// before `limit`. Numbers that print back as they stand are copied with the line in one piece;
// the others ("12.5", "-0", "007") lose the bytes that do not print. Returns false for any other
// line, which the general path then reads. The result depends on the line's bytes alone.
//
// With kKeep, the line is kept as it stands, and only the flags are replaced: `out` receives the
// line from just after its "(" with the flags replaced, then its line end, and facts.length counts
// the bytes up to that line end. A number is then kept only as the new form reads it: a sign
// only at its start, at most one ".", at least one digit; any other line goes token by token.
//
// With kAxes, the line is written in the bracketed-axes form: from the x offset on, the axes with
// the offsets, then the rotation and scales.
template <class Ops, bool kKeep = false, bool kAxes = false>
[[gnu::always_inline]] inline bool ConvertFaceTextWith(const Byte* p, const Byte* limit, char* out,
                                                       char* token, FaceLine& facts) {
  // Near the end of what may be read, the line is read from a copy ending in NULs.
  alignas(32) Byte near[kTextRead];
  const Byte* read = p;
  if (static_cast<std::size_t>(limit - p) < kTextRead) {
    std::memset(near, 0, sizeof near);
    std::memcpy(near, p, static_cast<std::size_t>(limit - p));
    read = near;
  }
  LineClasses classes;
  char* text = kKeep ? out : out + 1;  // the line as it was read
  Ops::Classify(read, text, classes);
  const int end = classes.end;
  // The line ends in LF or CR LF within what may be read.
  if (end <= 0 || p + end + 1 >= limit) return false;
  if (text[end] != '\n' && (text[end] != '\r' || p + end + 2 >= limit || p[end + 1] != '\n')) {
    return false;
  }
  FaceShape shape;
  if (!ReadFaceShape<Ops>(classes, text, end, shape)) return false;
  const int flagsAt = shape.flagsAt;
  const char* flagsText = reinterpret_cast<const char*>(read) + flagsAt;
  const int flagsLength = end - flagsAt;
  std::uint32_t flags;
  if (!ReadFlags(flagsText, flags)) return false;

  if constexpr (kKeep && kAxes) {
    if (!NumbersKept(classes, shape)) return false;
    auto* keptAxesLine = KeptAxesLine;
#if KORVEL_WIDE_FACE_PATH
    if constexpr (std::is_same_v<Ops, WideOps>) keptAxesLine = WideKeptAxesLine;
#endif
    const int length =
        keptAxesLine(classes, shape, reinterpret_cast<const char*>(read), text, flags, end);
    if (length < 0) return false;
    PutFlagsToken(token, flagsText, flagsLength);
    facts = {end, flagsAt, length};
    return true;
  } else if constexpr (kKeep) {
    if (!NumbersKept(classes, shape)) return false;
    const FlagSuffix& replaced = kFlagText[flags & 7];
    char* next = text + flagsAt;
    std::memcpy(next, replaced.text, sizeof replaced.text);
    // The line end as it stands: LF, or CR LF.
    std::memcpy(next + replaced.length, read + end, 2);
    PutFlagsToken(token, flagsText, flagsLength);
    facts = {end, flagsAt, flagsAt + replaced.length};
    return true;
  }

  char* next;
  LineBits drop;
  if (!PrintNumbers<Ops>(classes, shape, reinterpret_cast<const char*>(read), text, next, drop)) {
    return false;
  }
  *out = '(';
  if constexpr (kAxes) {
    const AxesText& axes = kAxesText[AxesKind(
        IntegerPointsRow<Ops>(classes, shape, reinterpret_cast<const char*>(read)),
        kFlagAlignment[flags & 7].rotation)];
    // The offsets as printed, the last two numbers before `next`, moved out of the way. Their
    // spaces as printed: each space is kept, at its place among the bytes kept.
    const char *xAt, *yAt;
    if (LineBits printed = shape.space & Below(flagsAt - 1); drop == 0 || Ops::kExtractsAtOnce) {
      // Where none is dropped, all are kept as they stand; taken alike, without a branch that
      // lines of both kinds in turn would keep mistaking.
      if (Ops::kExtractsAtOnce || drop != 0) {
        const LineBits kept = ~drop & Below(flagsAt - 1);
        const std::uint64_t low = Ops::Extract(Low(printed), Low(kept));
        const std::uint64_t high = Ops::Extract(High(printed), High(kept));
        printed = LineBits{low} | (LineBits{high} << Ops::Count(Low(kept)));
      }
      const int ySpace = Highest(printed);
      yAt = text + ySpace + 1;
      xAt = text + Highest(printed & Below(ySpace)) + 1;
    } else {
      for (yAt = next; yAt[-1] != ' ';) --yAt;
      for (xAt = yAt - 1; xAt[-1] != ' ';) --xAt;
    }
    // Two numbers of up to 10 bytes and the space between them, copied whole.
    char offsets[64];
    const auto xLength = static_cast<std::size_t>(yAt - 1 - xAt);
    const auto yLength = static_cast<std::size_t>(next - yAt);
    std::memcpy(offsets, xAt, 32);
    next = PutAxes(text + (xAt - text), axes, offsets, xLength, offsets + xLength + 1, yLength);
  }
  const FlagSuffix& suffix = kFlagSuffix[flags & 7];
  std::memcpy(next, suffix.text, sizeof suffix.text);
  PutFlagsToken(token, flagsText, flagsLength);
  facts = {end, flagsAt, static_cast<int>(next + suffix.length - out)};
  return true;
}

#if KORVEL_WIDE_FACE_PATH
template <bool kKeep, bool kAxes>
[[gnu::target("avx2,bmi,bmi2,popcnt")]] bool WideFaceText(const Byte* p, const Byte* limit,
                                                          char* out, char* token, FaceLine& facts) {
  return ConvertFaceTextWith<WideOps, kKeep, kAxes>(p, limit, out, token, facts);
}
#endif

// The direct path over the line at `p`, with kKeep keep-layout's, with kAxes into the
// bracketed-axes form: the wide instance when `wide` is set, else the portable.
template <bool kKeep, bool kAxes>
bool FaceTextOn(bool wide, const char* p, const char* limit, char* out, char* token,
                FaceLine& line) {
  const auto* from = reinterpret_cast<const Byte*>(p);
  const auto* to = reinterpret_cast<const Byte*>(limit);
#if KORVEL_WIDE_FACE_PATH
  if (wide) return WideFaceText<kKeep, kAxes>(from, to, out, token, line);
#else
  (void)wide;
#endif
  return ConvertFaceTextWith<PortableOps, kKeep, kAxes>(from, to, out, token, line);
}

// The same, with the form chosen when the run starts.
template <bool kKeep>
bool FaceTextOn(bool wide, bool axes, const char* p, const char* limit, char* out, char* token,
                FaceLine& line) {
  return axes ? FaceTextOn<kKeep, true>(wide, p, limit, out, token, line)
              : FaceTextOn<kKeep, false>(wide, p, limit, out, token, line);
}

}  // namespace

#if KORVEL_WIDE_FACE_PATH && KORVEL_CPU_FEATURES_OF_LIBC
bool WideFacePathAvailable() {
  // What the C library found when it started: no second look at the processor, whose every
  // question costs a trap to the hypervisor on a virtual machine, on every run.
  return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(POPCNT);
}
#elif KORVEL_WIDE_FACE_PATH
bool WideFacePathAvailable() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt");
}
#else
bool WideFacePathAvailable() { return false; }
#endif

// It allocates nothing: as many lines are converted as the rooms Reserve made hold.
void PreparedFaces::Prepare(const char* begin, const char* end, bool wide, bool keepLayout,
                            bool bracketed) {
  count = 0;
  const auto bytes = static_cast<std::size_t>(end - begin);
  // Kept in locals, so that the loop's stores to the text never make it read them again.
  Entry* const lines = entries.get();
  char* const out = text.get();
  const std::size_t lineRoom = entryRoom;
  const std::size_t outRoom = textRoom;
  std::size_t taken = 0;
  std::size_t used = 0;
  auto prepare = [&]<bool kKeep, bool kAxes>() {
    const char* line = static_cast<const char*>(std::memchr(begin, '\n', bytes));
    while (line != nullptr && ++line < end) {
      if (line[0] == '(' && line[1] == ' ') {
        if (taken == lineRoom || outRoom - used < kFaceLineMost) break;
        FaceLine facts;
        bool converted;
        if constexpr (kKeep) {
          // Kept whole, "(" and line end included, so that lines that follow one another are one
          // span of the text.
          converted = FaceTextOn<true, kAxes>(wide, line + 1, end, out + used + 1, nullptr, facts);
          out[used] = '(';
          if (converted) facts.length += 1 + (line[1 + facts.end] == '\r' ? 2 : 1);
        } else {
          converted = FaceTextOn<false, kAxes>(wide, line + 1, end, out + used, nullptr, facts);
        }
        if (converted) {
          lines[taken++] = {static_cast<std::uint32_t>(line + 1 - begin),
                            static_cast<std::uint32_t>(used), static_cast<std::uint8_t>(facts.end),
                            static_cast<std::uint8_t>(facts.flagsAt),
                            static_cast<std::uint16_t>(facts.length)};
          used += static_cast<std::size_t>(facts.length);
          // The line ends in LF or CR LF there.
          line += facts.end + (line[1 + facts.end] == '\r' ? 2 : 1);
          continue;
        }
      }
      line =
          static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    }
  };
  if (keepLayout) {
    if (bracketed) {
      prepare.operator()<true, true>();
    } else {
      prepare.operator()<true, false>();
    }
  } else if (bracketed) {
    prepare.operator()<false, true>();
  } else {
    prepare.operator()<false, false>();
  }
  count = taken;
}

void PreparedFaces::Reserve(std::size_t bytes, bool bracketed) {
  // A face line is 40 bytes or more, and converted it grows by less than a quarter, or into the
  // bracketed-axes form by less than as much again.
  // Each room is counted once it is there (an allocation may throw).
  if (const std::size_t room = bytes / 36 + 1; entryRoom < room) {
    entries = std::make_unique_for_overwrite<Entry[]>(room);
    entryRoom = room;
  }
  if (const std::size_t room = bytes + (bracketed ? bytes : bytes / 4) + kFaceLineMost;
      textRoom < room) {
    text = std::make_unique_for_overwrite<char[]>(room);
    textRoom = room;
  }
}

void Conversion::UsePreparedFaces() {
  const int slot = reader.source.PreparedSlot();
  prepared_.faces = slot >= 0 ? &slotFaces_[static_cast<std::size_t>(slot)] : nullptr;
  prepared_.next = 0;
}

// The face lines converted ahead from the next one on that the brush's loop would take one by
// one, each at the start of the line after the last, as many as make at most `most` bytes of
// converted text: their converted texts are one span, taken at once.
template <bool kKeep>
[[gnu::always_inline]] inline const PreparedFaces::Entry* EntityConverter<kKeep>::PreparedSpan(
    const PreparedFaces& faces, const char* block, std::size_t most, std::size_t& length,
    int& lines) const {
  const PreparedFaces::Entry* face = &faces.entries[prepared_.next];
  const PreparedFaces::Entry* const last = faces.entries.get() + faces.count - 1;
  length = face->length;
  lines = 0;
  while (face != last) {
    const std::uint32_t lineEnd = face->at + face->end;
    const std::uint32_t nextAt = lineEnd + (block[lineEnd] == '\r' ? 3 : 2);
    if (face[1].at != nextAt || length + face[1].length > most) break;
    length += face[1].length;
    ++face;
    ++lines;
  }
  return face;
}

// Leaves the reader after the flags of `face`, the last of a span of `lines` + 1 face lines taken
// ahead, as the token by token path would.
template <bool kKeep>
[[gnu::always_inline]] inline void EntityConverter<kKeep>::EndPreparedSpan(
    const PreparedFaces& faces, const char* block, const PreparedFaces::Entry* face, int lines) {
  const std::size_t flagsLength = face->end - face->flagsAt;
  std::memcpy(reader.tokenText, block + face->at + face->flagsAt, flagsLength);
  reader.tokenText[flagsLength] = 0;
  reader.tokenLength = flagsLength;
  reader.tokenCursor = block + face->at + face->end;
  reader.tokenLine += lines;
  prepared_.taken += static_cast<std::size_t>(lines) + 1;
  prepared_.next = static_cast<std::size_t>(face - faces.entries.get()) + 1;
}

// Converts the face line whose opening "(" token has just been read, straight from the text,
// when it is written the usual way (see ConvertFaceTextWith), taking the conversion made when its
// block was read where there is one. Leaves the reader exactly as the token by token path would
// (cursor after the flags, reader.tokenText holding them) and returns true; returns false, having
// changed nothing, for any other line, which the general path then reads.
template <bool kKeep>
bool EntityConverter<kKeep>::ConvertPlainFace() {
  if (prepared_.faces != nullptr && reader.tokenCursor >= reader.source.BlockBegin()) {
    const auto at = static_cast<std::size_t>(reader.tokenCursor - reader.source.BlockBegin());
    const PreparedFaces& faces = *prepared_.faces;
    while (prepared_.next < faces.count && faces.entries[prepared_.next].at < at) ++prepared_.next;
    if (prepared_.next < faces.count && faces.entries[prepared_.next].at == at) {
      const char* const block = reader.source.BlockBegin();
      const std::uint32_t textAt = faces.entries[prepared_.next].textAt;
      std::size_t length;
      int lines;
      const PreparedFaces::Entry* const face =
          PreparedSpan(faces, block, TextWriter::kMaxReserve, length, lines);
      char* out = outputFile.Reserve(length);
      std::memcpy(out, faces.text.get() + textAt, length);
      outputFile.Commit(out + length);
      EndPreparedSpan(faces, block, face, lines);
      return true;
    }
  }
  // Reading ahead may move the text, and reader.tokenCursor with it.
  const char* limit = reader.TokenTextReadable(kTextRead);
  char* out = outputFile.Reserve(kFaceLineMost);
  FaceLine line;
  if (!FaceTextOn<false>(options_.wideFacePath, bracketed, reader.tokenCursor, limit, out,
                         reader.tokenText, line))
    return false;
  reader.tokenLength = static_cast<std::size_t>(line.end - line.flagsAt);
  reader.tokenCursor += line.end;
  outputFile.Commit(out + line.length);
  return true;
}

// ConvertPlainFace for keep-layout: the same lines, each kept as it stands but for its flags.
template <bool kKeep>
bool EntityConverter<kKeep>::ConvertPlainFaceKept() {
  if (kept_.SpaceBeforeToken() ||
      static_cast<std::size_t>(reader.tokenCursor - kept_.From()) > kKeptBeforeMost) {
    kept_.UpTo(reader.tokenCursor);
  }
  if (prepared_.faces != nullptr && reader.tokenCursor >= reader.source.BlockBegin() &&
      TakePreparedFacesKept()) {
    return true;
  }
  // Reading ahead may move the text, and reader.tokenCursor with it; what it moves past is written
  // then.
  const char* limit = reader.TokenTextReadable(kTextRead);
  const auto before = static_cast<std::size_t>(reader.tokenCursor - kept_.From());
  char* out = outputFile.Reserve(kKeptBeforeMost + kFaceLineMost);
  // Copied whole where they may be read so, and then the line after them.
  if (static_cast<std::size_t>(limit - kept_.From()) >= kKeptBeforeMost) {
    std::memcpy(out, kept_.From(), kKeptBeforeMost);
  } else {
    std::memcpy(out, kept_.From(), before);
  }
  FaceLine line;
  if (!FaceTextOn<true>(options_.wideFacePath, bracketed, reader.tokenCursor, limit, out + before,
                        reader.tokenText, line)) {
    return false;
  }
  kept_.NoteLineEndsBeforeFace(before);
  reader.tokenLength = static_cast<std::size_t>(line.end - line.flagsAt);
  reader.tokenCursor += line.end;
  kept_.WroteUpTo(reader.tokenCursor);
  outputFile.Commit(out + before + line.length);
  return true;
}

// The prepared part of ConvertPlainFaceKept, apart so that the line by line part stays small: the
// face line at reader.tokenCursor and those that follow it, when their block converted them.
template <bool kKeep>
bool EntityConverter<kKeep>::TakePreparedFacesKept() {
  const auto at = static_cast<std::size_t>(reader.tokenCursor - reader.source.BlockBegin());
  const PreparedFaces& faces = *prepared_.faces;
  while (prepared_.next < faces.count && faces.entries[prepared_.next].at < at) ++prepared_.next;
  if (prepared_.next == faces.count || faces.entries[prepared_.next].at != at) return false;
  const char* const block = reader.source.BlockBegin();
  const std::uint32_t textAt = faces.entries[prepared_.next].textAt;
  std::size_t length;
  int lines;
  const PreparedFaces::Entry* const face =
      PreparedSpan(faces, block, TextWriter::kMaxReserve - kKeptBeforeMost, length, lines);
  // Without the first "(", which is the text's, and the last line end, which follows.
  const char* from = faces.text.get() + textAt + 1;
  length -= 1 + (block[face->at + face->end] == '\r' ? 2 : 1);
  const auto before = static_cast<std::size_t>(reader.tokenCursor - kept_.From());
  char* out = outputFile.Reserve(kKeptBeforeMost + length);
  // Copied whole: the face line after them is longer.
  std::memcpy(out, kept_.From(), kKeptBeforeMost);
  std::memcpy(out + before, from, length);
  outputFile.Commit(out + before + length);
  kept_.NoteLineEndsBeforeFace(before);
  // The last line end written is the next to last line's.
  if (lines > 0) kept_.NoteLineEnd(block[face[-1].at + face[-1].end] == '\r');
  EndPreparedSpan(faces, block, face, lines);
  kept_.WroteUpTo(reader.tokenCursor);
  return true;
}

// The direct paths the two converters take.
template bool EntityConverter<false>::ConvertPlainFace();
template bool EntityConverter<true>::ConvertPlainFaceKept();

}  // namespace korvel
