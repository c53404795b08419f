#include "tool/forms.h"

#include <cstdint>
#include <cstring>

namespace korvel {

namespace {

using Byte = unsigned char;

// Whether a token is a number of a five-number face line, its integer part's bound included,
// decided one byte at a time, so that a token of any length is judged without being held.
class NumberJudge {
 public:
  void Take(Byte c) {
    if (!valid_) return;
    if (exponentAt_ != 0) {
      // An exponent, as editors write large and small numbers: a sign, then digits.
      if ((c == '-' || c == '+') && taken_++ == exponentAt_) return;
      exponentDigits_ = c >= '0' && c <= '9';
      valid_ = exponentDigits_;
      ++taken_;
      return;
    }
    if ((c == 'e' || c == 'E') && digits_) {
      exponentAt_ = ++taken_;
      return;
    }
    if (taken_++ == 0 && (c == '-' || c == '+')) {
      limit_ = c == '-' ? 2147483648LL : 2147483647LL;
    } else if (c == '.' && !point_) {
      point_ = true;
    } else if (c >= '0' && c <= '9') {
      digits_ = true;
      if (!point_ && (magnitude_ = magnitude_ * 10 + (c - '0')) > limit_) valid_ = false;
    } else {
      valid_ = false;
    }
  }
  bool Number() const { return valid_ && digits_ && (exponentAt_ == 0 || exponentDigits_); }

 private:
  std::int64_t limit_ = 2147483647LL;
  std::int64_t magnitude_ = 0;
  std::size_t taken_ = 0;
  std::size_t exponentAt_ = 0;  // where an exponent's digits may begin, after its "e"
  bool exponentDigits_ = false;
  bool digits_ = false, point_ = false, valid_ = true;
};

// What a token is as a number, its integer part's bound aside: an optional sign, digits with at
// most one "." among or before them, and an optional exponent ("e" or "E", an optional sign,
// digits), as editors write numbers in both new forms; kRealOnly for one with an exponent, kBoth
// for one without, kNone for no number.
enum class NumberShape { kNone, kRealOnly, kBoth };

// The shape of a token, found a byte at a time through a table.
class ShapeTable {
 public:
  static constexpr unsigned char kFirst = 0;  // the state before a token's first byte
  constexpr ShapeTable() {
    unsigned char kind[256] = {};
    unsigned char next[kStates][kKinds] = {};
    for (auto& row : next) {
      for (auto& to : row) to = kDead;
    }
    for (int c = 0; c < 256; ++c) {
      kind[c] = c <= ' '               ? kEnd
                : c >= '0' && c <= '9' ? kDigit
                : c == '-' || c == '+' ? kSign
                : c == '.'             ? kPoint
                : c == 'e' || c == 'E' ? kExponentMark
                                       : kOther;
    }
    next[kStart][kSign] = kSigned;
    next[kStart][kDigit] = next[kSigned][kDigit] = next[kWhole][kDigit] = kWhole;
    next[kStart][kPoint] = next[kSigned][kPoint] = kBarePoint;
    next[kWhole][kPoint] = kPoint_;
    next[kPoint_][kDigit] = next[kBarePoint][kDigit] = next[kFraction][kDigit] = kFraction;
    next[kWhole][kExponentMark] = next[kPoint_][kExponentMark] = next[kFraction][kExponentMark] =
        kMark;
    next[kMark][kSign] = kExponentSign;
    next[kMark][kDigit] = next[kExponentSign][kDigit] = next[kExponent][kDigit] = kExponent;
    // One step a byte: the state and the byte lead straight to the next state.
    for (int state = 0; state < kStates; ++state) {
      for (int c = 0; c < 256; ++c) step[state][c] = next[state][kind[c]];
    }
  }

  unsigned char Step(unsigned char state, Byte c) const { return step[state][c]; }

  // The end of the bare token at `at`, the first byte up to " " after it, with the state stepped
  // over the bytes before it.
  const Byte* Bare(const Byte* at, unsigned char* state) const {
    unsigned char now = *state;
    while (*at > ' ') now = step[now][*at++];
    *state = now;
    return at;
  }

  // The state after the `length` bytes at `text`.
  unsigned char Run(const Byte* text, std::size_t length) const {
    unsigned char state = kFirst;
    for (std::size_t i = 0; i < length && state != kDead; ++i) state = Step(state, text[i]);
    return state;
  }

  static NumberShape Verdict(unsigned char state) {
    return state == kWhole || state == kPoint_ || state == kFraction ? NumberShape::kBoth
           : state == kExponent                                      ? NumberShape::kRealOnly
                                                                     : NumberShape::kNone;
  }

 private:
  enum : unsigned char { kDigit, kSign, kPoint, kExponentMark, kOther, kEnd, kKinds };
  enum : unsigned char {
    kStart = kFirst,
    kSigned,
    kWhole,      // digits
    kPoint_,     // digits and a point
    kBarePoint,  // a point before any digit
    kFraction,   // digits after the point
    kMark,       // the exponent's "e"
    kExponentSign,
    kExponent,  // the exponent's digits
    kDead,
    kStates
  };
  unsigned char step[kStates][256] = {};
};

constexpr ShapeTable kShapes;

NumberShape ShapeOf(const Byte* text, std::size_t length) {
  return ShapeTable::Verdict(kShapes.Run(text, length));
}

// For a token of a number's shape: whether its integer part is within NumberJudge's bound, which
// only ten digits or more can pass.
bool FitsNumber(const Byte* text, std::size_t length) {
  if (length < 10) return true;
  NumberJudge exact;
  for (std::size_t i = 0; i < length; ++i) exact.Take(text[i]);
  return exact.Number();
}

// What the check needs of a token: whether it is one given character, and whether a number of
// either new form.
class Token {
 public:
  bool Is(char c) const { return length_ == 1 && first_ == static_cast<Byte>(c); }
  // As a five-number face line writes one.
  bool Number() const {
    Settle();
    return number_;
  }
  // As a bracketed-axes face line writes one.
  bool Real() const {
    Settle();
    return real_;
  }

 private:
  friend class TokenScanner;
  // A quoted token held whole is judged only when asked, mostly never (a key or a value), before
  // the scanner reads on.
  void Settle() const {
    if (held_ == nullptr) return;
    const_cast<Token*>(this)->Judge(kShapes.Run(held_, length_), held_);
  }
  // The verdicts for a token held whole at `text`, whose bytes took the shape table to `state`.
  void Judge(unsigned char state, const Byte* text) {
    held_ = nullptr;
    const NumberShape shape = ShapeTable::Verdict(state);
    real_ = shape != NumberShape::kNone;
    number_ = real_ && FitsNumber(text, length_);
  }
  // The same for a token whose bytes `judge` took as they came.
  void Judge(unsigned char state, const NumberJudge& judge) {
    held_ = nullptr;
    const NumberShape shape = ShapeTable::Verdict(state);
    real_ = shape != NumberShape::kNone;
    number_ = real_ && judge.Number();
  }

  std::size_t length_ = 0;
  mutable const Byte* held_ = nullptr;  // the bytes of a token not judged yet
  Byte first_ = 0;
  bool number_ = false, real_ = false;
};

// The faces met so far, by form.
struct FacesSeen {
  bool fiveNumbers = false;
  bool bracketedAxes = false;
};

// The token reader's rules without its length limit, over a source refilled as it is read.
class TokenScanner {
 public:
  explicit TokenScanner(TextSource& source)
      : source_(source), at_(reinterpret_cast<const Byte*>(source.Begin())) {}

  bool failed() const { return failed_; }
  const char* at() const { return reinterpret_cast<const char*>(at_); }

  // Steps to the start of the next token; false at the end of the text or, with crossLines
  // false, at a line feed or a comment, where the reader would find the line incomplete.
  [[gnu::always_inline]] bool SkipToToken(bool crossLines) {
    // Most tokens stand one space after the last.
    if (at_[0] == ' ' && at_[1] > ' ' && at_[1] != '/') {
      ++at_;
      return true;
    }
    return SkipToTokenSlowly(crossLines);
  }

  bool SkipToTokenSlowly(bool crossLines) {
    for (;;) {
      while (*at_ <= ' ') {
        if (*at_ == 0) {
          if (!More()) return false;
          continue;
        }
        if (*at_ == '\n' && !crossLines) return false;
        ++at_;
      }
      if (at_[0] == '/' && at_[1] == 0) More();
      if (at_[0] != '/' || at_[1] != '/') return true;
      if (!crossLines) return false;
      for (;;) {
        while (*at_ != '\n' && *at_ != 0) ++at_;
        if (*at_ == '\n' || !More()) break;
      }
    }
  }

  // The next token, as SkipToToken finds it; false where there is none or a quote is not closed.
  [[gnu::always_inline]] bool Next(bool crossLines, Token* token) {
    if (!SkipToToken(crossLines)) return false;
    // Most tokens are bare and held whole.
    if (*at_ != '"') {
      const Byte* start = at_;
      unsigned char state = ShapeTable::kFirst;
      at_ = kShapes.Bare(at_, &state);
      if (*at_ != 0 || !AtHeldEnd()) {
        token->first_ = *start;
        token->length_ = static_cast<std::size_t>(at_ - start);
        token->Judge(state, start);
        return true;
      }
      at_ = start;
    }
    return NextSlowly(token);
  }

  // Just after a face line's "(": that line and those after it, as far as the direct check takes
  // them (see TakeFormLines), their forms noted in `seen`. True when it took them, the scanner
  // standing at the last one's line end; false when it did not take the line after the "(" it
  // stands after, the first or a later one.
  bool TakeFaceLines(bool wide, FacesSeen* seen) {
    const TakenLines taken = TakeFormLines(at(), source_.End(), wide);
    seen->fiveNumbers = seen->fiveNumbers || taken.fiveNumbers;
    seen->bracketedAxes = seen->bracketedAxes || taken.bracketedAxes;
    at_ = reinterpret_cast<const Byte*>(taken.at);
    return taken.atLineEnd;
  }

  // Next from the token's first byte on.
  bool NextSlowly(Token* token) {
    *token = Token();
    token->first_ = *at_;
    const bool quoted = *at_ == '"';
    if (quoted) ++at_;
    const Byte* start = at_;
    if (quoted) {
      at_ += std::strcspn(reinterpret_cast<const char*>(at_), "\"");
    } else {
      while (*at_ > ' ') ++at_;
    }
    if (*at_ != 0 || !AtHeldEnd()) {
      // Held whole: a NUL inside the text ends it, and leaves a quote unclosed.
      if (quoted && *at_ != '"') return false;
      token->length_ = static_cast<std::size_t>(at_ - start);
      if (quoted && token->length_ > 0) token->first_ = *start;
      token->held_ = start;
      if (quoted) ++at_;
      return true;
    }
    // The token runs on past what is held: it is judged as its bytes come.
    NumberJudge judge;
    unsigned char shape = ShapeTable::kFirst;
    const auto take = [&](Byte c) {
      if (quoted && token->length_ == 0) token->first_ = c;
      judge.Take(c);
      shape = kShapes.Step(shape, c);
      ++token->length_;
    };
    for (const Byte* b = start; b != at_; ++b) take(*b);
    for (;;) {
      if (*at_ == 0) {
        if (!More()) {
          if (quoted) return false;
          break;
        }
        continue;
      }
      if (quoted ? *at_ == '"' : *at_ <= ' ') break;
      take(*at_++);
    }
    if (quoted) ++at_;
    token->Judge(shape, judge);
    return true;
  }

 private:
  bool AtHeldEnd() const { return reinterpret_cast<const char*>(at_) == source_.End(); }

  // More of the text at the end of what is held; false at the text's end or a failed read.
  bool More() {
    if (reinterpret_cast<const char*>(at_) != source_.End() &&
        !(at_[0] == '/' && reinterpret_cast<const char*>(at_ + 1) == source_.End())) {
      return false;
    }
    const char* keep = reinterpret_cast<const char*>(at_);
    TextSource::Fill fill = source_.Refill(keep);
    at_ = reinterpret_cast<const Byte*>(keep);
    if (fill == TextSource::Fill::kFailed) failed_ = true;
    return fill == TextSource::Fill::kMore;
  }

  TextSource& source_;
  const Byte* at_;
  bool failed_ = false;
};

enum class Face { kWrong, kFiveNumbers, kBracketedAxes };

// `count` numbers of a bracketed-axes face line, each on the line.
bool ReadReals(TokenScanner& scanner, int count) {
  Token token;
  for (int i = 0; i < count; ++i) {
    if (!scanner.Next(false, &token) || !token.Real()) return false;
  }
  return true;
}

// An axis of a bracketed-axes face line, "[ x y z offset ]", whose "[" has just been read.
bool ReadAxis(TokenScanner& scanner) {
  Token token;
  return ReadReals(scanner, 4) && scanner.Next(false, &token) && token.Is(']');
}

// A face line whose opening "(" has just been read, ending with its line: the form it is in.
Face ReadFace(TokenScanner& scanner) {
  Token token;
  bool integral = true;  // every coordinate as a five-number face line writes it
  for (int point = 0; point < 3; ++point) {
    if (point > 0 && (!scanner.Next(false, &token) || !token.Is('('))) return Face::kWrong;
    for (int axis = 0; axis < 3; ++axis) {
      if (!scanner.Next(false, &token) || !token.Real()) return Face::kWrong;
      integral = integral && token.Number();
    }
    if (!scanner.Next(false, &token) || !token.Is(')')) return Face::kWrong;
  }
  if (!scanner.Next(false, &token)) return Face::kWrong;  // the texture name: any token
  if (!scanner.Next(false, &token)) return Face::kWrong;
  Face face = Face::kFiveNumbers;
  if (token.Is('[')) {
    if (!ReadAxis(scanner) || !scanner.Next(false, &token) || !token.Is('[') ||
        !ReadAxis(scanner) || !ReadReals(scanner, 3)) {
      return Face::kWrong;
    }
    face = Face::kBracketedAxes;
  } else {
    if (!integral || !token.Number()) return Face::kWrong;
    for (int number = 1; number < 5; ++number) {
      if (!scanner.Next(false, &token) || !token.Number()) return Face::kWrong;
    }
  }
  // A further number would be an old face line run into the next one.
  return scanner.SkipToToken(false) ? Face::kWrong : face;
}

// A brush whose "{" has just been read, up to its closing "}".
bool ReadBrush(TokenScanner& scanner, const FormCheckOptions& options, FacesSeen* seen) {
  Token token;
  for (;;) {
    if (!scanner.Next(true, &token)) return false;
    if (token.Is('}')) return true;
    if (!token.Is('(')) return false;
    if (options.directFacePath && scanner.TakeFaceLines(options.wideFacePath, seen)) continue;
    switch (ReadFace(scanner)) {
      case Face::kWrong:
        return false;
      case Face::kFiveNumbers:
        seen->fiveNumbers = true;
        break;
      case Face::kBracketedAxes:
        seen->bracketedAxes = true;
        break;
    }
  }
}

// An entity whose "{" has just been read, up to its closing "}".
bool ReadEntity(TokenScanner& scanner, const FormCheckOptions& options, FacesSeen* seen) {
  Token token;
  for (;;) {
    if (!scanner.Next(true, &token)) return false;
    if (token.Is('}')) return true;
    if (token.Is('{')) {
      if (!ReadBrush(scanner, options, seen)) return false;
    } else if (!scanner.Next(false, &token)) {
      return false;  // a key needs its value on the same line
    }
  }
}

}  // namespace

bool IsNumberToken(std::string_view token) {
  const Byte* text = reinterpret_cast<const Byte*>(token.data());
  return ShapeOf(text, token.size()) != NumberShape::kNone && FitsNumber(text, token.size());
}

bool IsAxesNumberToken(std::string_view token) {
  return ShapeOf(reinterpret_cast<const Byte*>(token.data()), token.size()) != NumberShape::kNone;
}

FormCheck CheckNewForm(TextSource& source, const char** textEnd, const FormCheckOptions& options) {
  TokenScanner scanner(source);
  Token token;
  FacesSeen seen;
  bool newForm = true;
  while (newForm && scanner.SkipToToken(true)) {
    newForm = scanner.Next(true, &token) && token.Is('{') && ReadEntity(scanner, options, &seen);
  }
  if (textEnd != nullptr) *textEnd = newForm ? scanner.at() : nullptr;
  if (scanner.failed()) return FormCheck::kReadFailed;
  if (!newForm) return FormCheck::kOldForm;
  if (!seen.fiveNumbers && !seen.bracketedAxes) return FormCheck::kNoFaceLines;
  return seen.bracketedAxes && !seen.fiveNumbers ? FormCheck::kBracketedAxes
                                                 : FormCheck::kConverted;
}

FormCheck NewFormOf(const char* text, const FormCheckOptions& options) {
  TextSource source;
  source.OpenMemory(text);
  return CheckNewForm(source, nullptr, options);
}

int FirstFaceTokens(std::string_view text) {
  std::size_t at = 0;
  const std::size_t end = text.size();
  auto blank = [&](std::size_t i) { return static_cast<unsigned char>(text[i]) <= ' '; };
  while (at < end) {
    while (at < end && blank(at) && text[at] != '\n') ++at;
    if (at < end && text[at] == '(' && (at + 1 == end || blank(at + 1))) {
      int tokens = 0;
      while (at < end && text[at] != '\n') {
        if (blank(at)) {
          ++at;
          continue;
        }
        if (text.compare(at, 2, "//") == 0) break;
        ++tokens;
        if (text[at] == '"') {
          const std::size_t close = text.find('"', at + 1);
          at = close == std::string_view::npos ? end : close + 1;
        } else {
          while (at < end && !blank(at)) ++at;
        }
      }
      return at >= end ? 0 : tokens;
    }
    at = text.find('\n', at);
    at = at == std::string_view::npos ? end : at + 1;
  }
  return -1;
}

}  // namespace korvel
