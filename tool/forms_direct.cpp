#include "tool/forms_direct.h"

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "tool/wide.h"

#if KORVEL_WIDE_FACE_PATH
#include <immintrin.h>
#endif

namespace korvel {

namespace {

using Byte = unsigned char;

// Lambdas that must be inlined where they are called, into the wide instance's target.
#define KORVEL_INLINE __attribute__((always_inline))

// A line is judged within the 128 bytes read from just after its "(".
constexpr int kWindow = 128;

// A set of a window's bytes, one bit for each from the first, in two words.
struct Bits {
  std::uint64_t low = 0, high = 0;
};
[[gnu::always_inline]] inline Bits operator&(Bits a, Bits b) {
  return {a.low & b.low, a.high & b.high};
}
[[gnu::always_inline]] inline Bits operator|(Bits a, Bits b) {
  return {a.low | b.low, a.high | b.high};
}
[[gnu::always_inline]] inline Bits operator^(Bits a, Bits b) {
  return {a.low ^ b.low, a.high ^ b.high};
}
[[gnu::always_inline]] inline Bits operator~(Bits a) { return {~a.low, ~a.high}; }
[[gnu::always_inline]] inline Bits operator-(Bits a, Bits b) {
  return {a.low - b.low, a.high - b.high - (a.low < b.low ? 1 : 0)};
}
// Each bit moved to the next byte's place, and to the byte `by` places before (below 64).
[[gnu::always_inline]] inline Bits Up(Bits a) {
  return {a.low << 1, (a.high << 1) | (a.low >> 63)};
}
[[gnu::always_inline]] inline Bits Down(Bits a, int by) {
  return {(a.low >> by) | (a.high << (64 - by)), a.high >> by};
}
[[gnu::always_inline]] inline bool Any(Bits a) { return (a.low | a.high) != 0; }
[[gnu::always_inline]] inline Bits Bit(int at) {
  return {at < 64 ? std::uint64_t{1} << (at & 63) : 0, at < 64 ? 0 : std::uint64_t{1} << (at & 63)};
}
// The bytes before `at`.
[[gnu::always_inline]] inline Bits Below(int at) {
  const std::uint64_t bit = std::uint64_t{1} << (at & 63);
  return {at < 64 ? bit - 1 : ~std::uint64_t{0}, at < 64 ? 0 : bit - 1};
}
[[gnu::always_inline]] inline int CountOf(Bits bits) {
  return __builtin_popcountll(bits.low) + __builtin_popcountll(bits.high);
}
[[gnu::always_inline]] inline int LowestOf(Bits bits) {
  return bits.low != 0 ? __builtin_ctzll(bits.low) : 64 + __builtin_ctzll(bits.high);
}
[[gnu::always_inline]] inline int HighestOf(Bits bits) {
  return bits.high != 0 ? 127 - __builtin_clzll(bits.high) : 63 - __builtin_clzll(bits.low);
}

// The classes of bytes the check tells apart.
enum ByteClass : int {
  kSpace,
  kControl,  // below " ": a line end, a NUL, or whitespace other than " "
  kDigit,
  kMinus,
  kPoint,
  kOpening,  // "(" or "["
  kClosing,  // ")" or "]"
  kAxis,     // "[" or "]"
  kClasses
};
using Classes = std::array<Bits, kClasses>;

// The bytes of `lanes` (the 128 bytes of a window, sizeof(Ops::Lanes) at a time) that `test`
// finds in a class, as the mask of each lane's bytes; a class at a time, so that each class's bits
// are gathered as soon as they are found.
template <class Ops, int kBytes, class Lanes, class Test>
[[gnu::always_inline]] inline Bits ClassOf(const Lanes (&lanes)[kWindow / sizeof(Lanes)],
                                           Test test) {
  constexpr int kLanes = sizeof(Lanes);
  std::uint64_t halves[2] = {};
#pragma GCC unroll 8
  for (int at = 0; at < kBytes; at += kLanes) {
    halves[at / 64] |= std::uint64_t{test(lanes[at / kLanes])} << (at % 64);
  }
  return {halves[0], halves[1]};
}

// The first `kBytes` bytes of `lanes` by class, but for kControl.
template <class Ops, int kBytes, class Lanes>
[[gnu::always_inline]] inline Classes Classify(const Lanes (&lanes)[kWindow / sizeof(Lanes)]) {
  Classes classes;
  classes[kSpace] =
      ClassOf<Ops, kBytes>(lanes, [](const Lanes& b) KORVEL_INLINE { return Ops::Mask(b == ' '); });
  classes[kDigit] = ClassOf<Ops, kBytes>(lanes, [](const Lanes& b) KORVEL_INLINE {
    return Ops::Mask(static_cast<Lanes>(b - '0') <= 9);
  });
  classes[kMinus] =
      ClassOf<Ops, kBytes>(lanes, [](const Lanes& b) KORVEL_INLINE { return Ops::Mask(b == '-'); });
  classes[kPoint] =
      ClassOf<Ops, kBytes>(lanes, [](const Lanes& b) KORVEL_INLINE { return Ops::Mask(b == '.'); });
  classes[kOpening] = ClassOf<Ops, kBytes>(
      lanes, [](const Lanes& b) KORVEL_INLINE { return Ops::Mask((b == '(') | (b == '[')); });
  classes[kClosing] = ClassOf<Ops, kBytes>(
      lanes, [](const Lanes& b) KORVEL_INLINE { return Ops::Mask((b == ')') | (b == ']')); });
  classes[kAxis] = ClassOf<Ops, kBytes>(
      lanes, [](const Lanes& b) KORVEL_INLINE { return Ops::Mask((b == '[') | (b == ']')); });
  return classes;
}

using Chars16 = char __attribute__((vector_size(16)));
using Chars32 = char __attribute__((vector_size(32)));

// 16 bytes at a time, in the plain instruction set.
struct PortableOps {
  using Lanes = Byte __attribute__((vector_size(16)));
  template <class Flags>
  [[gnu::always_inline]] static std::uint32_t Mask(const Flags& flags) {
#if defined(__SSE2__)
    return static_cast<std::uint32_t>(__builtin_ia32_pmovmskb128(reinterpret_cast<Chars16>(flags)));
#else
    std::uint32_t mask = 0;
    for (int lane = 0; lane < 16; ++lane) {
      mask |= static_cast<std::uint32_t>(flags[lane] & 1) << lane;
    }
    return mask;
#endif
  }
  // The bits of `bits` at the (at most 64) set bits of `mask`, gathered lowest first.
  static std::uint64_t Gather(Bits bits, Bits mask) {
    std::uint64_t gathered = 0, to = 1;
    for (const auto& [word, of] :
         {std::pair{bits.low, mask.low}, std::pair{bits.high, mask.high}}) {
      for (std::uint64_t left = of; left != 0; left &= left - 1, to <<= 1) {
        if ((word & left & (~left + 1)) != 0) gathered |= to;
      }
    }
    return gathered;
  }
};

#if KORVEL_WIDE_FACE_PATH
// 32 bytes at a time, with bit extraction; these expand to those instructions only inside
// WideCheck, whose target they are.
struct WideOps {
  using Lanes = Byte __attribute__((vector_size(32)));
  template <class Flags>
  [[gnu::always_inline]] static std::uint32_t Mask(const Flags& flags) {
    return static_cast<std::uint32_t>(__builtin_ia32_pmovmskb256(reinterpret_cast<Chars32>(flags)));
  }
  [[gnu::always_inline]] static std::uint64_t Gather(Bits bits, Bits mask) {
    const std::uint64_t low = __builtin_ia32_pext_di(bits.low, mask.low);
    const std::uint64_t high = __builtin_ia32_pext_di(bits.high, mask.high);
    return low | (high << __builtin_popcountll(mask.low));
  }
};
#endif

// Tokens by their place after the face line's "(", as bits of a pattern: x y z ) ( x y z ) ( x y z
// ) name, then five numbers, or [ x y z offset ] [ x y z offset ] rotation xScale yScale.
constexpr std::uint64_t Places(std::initializer_list<int> places) {
  std::uint64_t pattern = 0;
  for (int place : places) pattern |= std::uint64_t{1} << place;
  return pattern;
}
constexpr int kFiveNumberTokens = 20, kAxesTokens = 30;
constexpr std::uint64_t kPointNumbers = Places({0, 1, 2, 5, 6, 7, 10, 11, 12});
constexpr std::uint64_t kOpens = Places({4, 9}), kCloses = Places({3, 8, 13});
constexpr std::uint64_t kFiveNumbers = kPointNumbers | Places({15, 16, 17, 18, 19});
constexpr std::uint64_t kAxesNumbers =
    kPointNumbers | Places({16, 17, 18, 19, 22, 23, 24, 25, 27, 28, 29});
constexpr std::uint64_t kOpenAxes = Places({15, 21}), kCloseAxes = Places({20, 26});

template <class Ops>
[[gnu::always_inline]] inline FormLine CheckWith(const Byte* p, const Byte* limit) {
  // Near the end of what may be read, the line is read from a copy ending in NULs.
  alignas(32) Byte near[kWindow + 32];
  const Byte* read = p;
  if (limit - p < kWindow) {
    std::memset(near, 0, sizeof near);
    std::memcpy(near, p, static_cast<std::size_t>(limit - p));
    read = near;
  }
  using Lanes = typename Ops::Lanes;
  Lanes lanes[kWindow / sizeof(Lanes)];
  std::memcpy(lanes, read, sizeof lanes);
  // The line ends in LF or CR LF, as a line that the reading takes whole.
  const Bits control = ClassOf<Ops, kWindow>(
      lanes, [](const Lanes& b) KORVEL_INLINE { return Ops::Mask(b < 0x20); });
  if (!Any(control)) return {};
  const int end = LowestOf(control);
  if (end == 0 || (read[end] != '\n' && (read[end] != '\r' || read[end + 1] != '\n'))) return {};
  // Most lines end within 96 bytes, and need no more classified.
  const Classes classes = end < 96 ? Classify<Ops, 96>(lanes) : Classify<Ops, kWindow>(lanes);
  // One space before each token (a space after the last leaves that token empty, no number).
  const Bits line = Below(end);
  const Bits space = classes[kSpace] & line;
  if ((space.low & 1) == 0 || Any(space & Down(space, 1))) return {};
  const int tokens = CountOf(space);
  if (tokens != kFiveNumberTokens && tokens != kAxesTokens) return {};
  const Bits starts = Up(space) & line;
  const Bits ends = space | Bit(end);  // the byte after each token
  const Bits marks = starts & Down(ends, 1);
  const Bits opening = marks & classes[kOpening], closing = marks & classes[kClosing];
  const Bits axis = marks & classes[kAxis];
  // The numbers, as editors mostly write them: digits with at most one "." among or before them,
  // and a "-" before them. A token with any other byte, or a byte where a number has none, is
  // no number here: a "-" not first or before neither a digit nor a ".", a "." last and not after
  // a digit, or a second ".".
  // Bits past the line's end change no token's verdict, and are not masked.
  const Bits digit = classes[kDigit], minus = classes[kMinus], point = classes[kPoint];
  const Bits fromPoint = ((ends ^ (ends - point)) | point) & ~ends;
  const Bits odd = (~space & ~(digit | minus | point)) |
                   (minus & ~(starts & Down(digit | point, 1))) |
                   (point & Down(ends, 1) & ~Up(digit)) | (point & Up(fromPoint));
  const Bits stops = odd | ends;
  const Bits firstStops = ((stops - starts) ^ stops) & stops;
  const std::uint64_t numbers = Ops::Gather(firstStops & ends, ends & ~Bit(0));
  const std::uint64_t openings = Ops::Gather(opening, starts);
  const std::uint64_t closings = Ops::Gather(closing, starts);
  const bool five = tokens == kFiveNumberTokens;
  if (five ? openings != kOpens || closings != kCloses || Any(axis) ||
                 (numbers & kFiveNumbers) != kFiveNumbers
           : openings != (kOpens | kOpenAxes) || closings != (kCloses | kCloseAxes) ||
                 Ops::Gather(axis, starts) != (kOpenAxes | kCloseAxes) ||
                 (numbers & kAxesNumbers) != kAxesNumbers) {
    return {};
  }
  // The name, after the third ")": the reading takes it for a quoted token or a comment.
  const int name = HighestOf(closing & ~axis) + 2;
  if (read[name] == '"' || (read[name] == '/' && read[name + 1] == '/')) return {};
  if (!five) return {LineForm::kBracketedAxes, end};
  // Numbers of ten bytes or more are read exactly token by token, and so is a line with a name
  // of ten such bytes.
  const Bits numeric = (digit | minus | point) & line;
  const Bits pairs = numeric & Down(numeric, 1), fours = pairs & Down(pairs, 2);
  if (Any(fours & Down(fours, 4) & Down(pairs, 8))) return {};
  return {LineForm::kFiveNumbers, end};
}

// The byte after the line end (LF or CR LF) at `at`, or nullptr where none stands. The bytes up to
// a NUL may be read.
[[gnu::always_inline]] inline const Byte* AfterLineEnd(const Byte* at) {
  if (at[0] == '\n') return at + 1;
  return at[0] == '\r' && at[1] == '\n' ? at + 2 : nullptr;
}

// The lines from `p` on, as TakeFormLines takes them.
template <class Ops>
[[gnu::always_inline]] inline TakenLines TakeWith(const Byte* p, const Byte* limit) {
  TakenLines taken;
  for (;;) {
    const FormLine line = CheckWith<Ops>(p, limit);
    if (line.form == LineForm::kOther) {
      taken.at = reinterpret_cast<const char*>(p);
      return taken;
    }
    (line.form == LineForm::kFiveNumbers ? taken.fiveNumbers : taken.bracketedAxes) = true;
    const Byte* const lineEnd = p + line.end;
    const Byte* next = AfterLineEnd(lineEnd);
    // A brush closed and the next begun on the lines between, as the reading would read them.
    if (next[0] == '}') {
      const Byte* const opening = AfterLineEnd(next + 1);
      next = opening != nullptr && opening[0] == '{' ? AfterLineEnd(opening + 1) : nullptr;
    }
    if (next == nullptr || next[0] != '(' || next[1] != ' ') {
      taken.at = reinterpret_cast<const char*>(lineEnd);
      taken.atLineEnd = true;
      return taken;
    }
    p = next + 1;
  }
}

#if KORVEL_WIDE_FACE_PATH
#define KORVEL_WIDE_TARGET [[gnu::target("avx2,bmi,bmi2,popcnt")]]
using WideInstance = WideOps;
#else
// Never chosen: WideFormLinesAvailable is false.
#define KORVEL_WIDE_TARGET
using WideInstance = PortableOps;
#endif
KORVEL_WIDE_TARGET FormLine WideCheck(const Byte* p, const Byte* limit) {
  return CheckWith<WideInstance>(p, limit);
}
KORVEL_WIDE_TARGET TakenLines WideTake(const Byte* p, const Byte* limit) {
  return TakeWith<WideInstance>(p, limit);
}

}  // namespace

bool WideFormLinesAvailable() {
  static const bool available = WideFacePathAvailable();
  return available;
}

FormLine CheckFormLine(const char* p, const char* limit, bool wide) {
  assert(*limit == 0 && (!wide || WideFormLinesAvailable()));
  const auto* from = reinterpret_cast<const Byte*>(p);
  const auto* to = reinterpret_cast<const Byte*>(limit);
  return wide ? WideCheck(from, to) : CheckWith<PortableOps>(from, to);
}

TakenLines TakeFormLines(const char* p, const char* limit, bool wide) {
  assert(*limit == 0 && (!wide || WideFormLinesAvailable()));
  const auto* from = reinterpret_cast<const Byte*>(p);
  const auto* to = reinterpret_cast<const Byte*>(limit);
  return wide ? WideTake(from, to) : TakeWith<PortableOps>(from, to);
}

}  // namespace korvel
