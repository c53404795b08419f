#include "tool/forms.h"

#include <cstdint>

namespace korvel {

namespace {

using Byte = unsigned char;

// Whether a token is a number of a face line, decided one byte at a time, so that a token of any
// length is judged without being held.
class NumberJudge {
 public:
  void Take(Byte c) {
    if (!valid_) return;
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
  bool Number() const { return valid_ && digits_; }

 private:
  std::int64_t limit_ = 2147483647LL;
  std::int64_t magnitude_ = 0;
  std::size_t taken_ = 0;
  bool digits_ = false, point_ = false, valid_ = true;
};

// Whether a token is a number of a bracketed-axes face line: an optional sign, digits with at most
// one "." among or before them, and an optional exponent ("e" or "E", a sign, digits); any size.
class RealJudge {
 public:
  void Take(Byte c) {
    if (!valid_) return;
    const bool digit = c >= '0' && c <= '9';
    switch (part_) {
      case Part::kStart:
        part_ = Part::kMantissa;
        if (c == '-' || c == '+') return;
        [[fallthrough]];
      case Part::kMantissa:
        if (digit) {
          digits_ = true;
        } else if (c == '.' && !point_) {
          point_ = true;
        } else if ((c == 'e' || c == 'E') && digits_) {
          part_ = Part::kExponentSign;
          digits_ = false;
        } else {
          valid_ = false;
        }
        return;
      case Part::kExponentSign:
        part_ = Part::kExponent;
        if (c == '-' || c == '+') return;
        [[fallthrough]];
      case Part::kExponent:
        if (digit) {
          digits_ = true;
        } else {
          valid_ = false;
        }
        return;
    }
  }
  bool Number() const { return valid_ && digits_; }

 private:
  enum class Part { kStart, kMantissa, kExponentSign, kExponent };
  Part part_ = Part::kStart;
  bool digits_ = false, point_ = false, valid_ = true;
};

// What the check needs of a token: whether it is one given character, and whether a number of
// either new form.
struct Token {
  std::size_t length = 0;
  Byte first = 0;
  bool number = false;  // as a five-number face line writes one
  bool real = false;    // as a bracketed-axes face line writes one
  bool Is(char c) const { return length == 1 && first == static_cast<Byte>(c); }
};

// The token reader's rules without its length limit, over a source refilled as it is read.
class TokenScanner {
 public:
  explicit TokenScanner(TextSource& source)
      : source_(source), at_(reinterpret_cast<const Byte*>(source.Begin())) {}

  bool failed() const { return failed_; }

  // Steps to the start of the next token; false at the end of the text or, with crossLines
  // false, at a line feed or a comment, where the reader would find the line incomplete.
  bool SkipToToken(bool crossLines) {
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
  bool Next(bool crossLines, Token* token) {
    if (!SkipToToken(crossLines)) return false;
    *token = Token();
    token->first = *at_;
    NumberJudge judge;
    RealJudge real;
    if (*at_ == '"') {
      ++at_;
      bool firstTaken = false;
      for (;;) {
        if (*at_ == '"') break;
        if (*at_ == 0) {
          if (!More()) return false;
          continue;
        }
        if (!firstTaken) token->first = *at_;
        firstTaken = true;
        real.Take(*at_);
        judge.Take(*at_++);
        ++token->length;
      }
      ++at_;
    } else {
      for (;;) {
        while (*at_ > ' ') {
          real.Take(*at_);
          judge.Take(*at_++);
          ++token->length;
        }
        if (*at_ != 0 || !More()) break;
      }
    }
    token->number = judge.Number();
    token->real = real.Number();
    return true;
  }

 private:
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
    if (!scanner.Next(false, &token) || !token.real) return false;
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
      if (!scanner.Next(false, &token) || !token.real) return Face::kWrong;
      integral = integral && token.number;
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
    if (!integral || !token.number) return Face::kWrong;
    for (int number = 1; number < 5; ++number) {
      if (!scanner.Next(false, &token) || !token.number) return Face::kWrong;
    }
  }
  // A further number would be an old face line run into the next one.
  return scanner.SkipToToken(false) ? Face::kWrong : face;
}

// The faces met so far, by form.
struct FacesSeen {
  bool fiveNumbers = false;
  bool bracketedAxes = false;
};

// An entity whose "{" has just been read, up to its closing "}".
bool ReadEntity(TokenScanner& scanner, FacesSeen* seen) {
  Token token;
  for (;;) {
    if (!scanner.Next(true, &token)) return false;
    if (token.Is('}')) return true;
    if (token.Is('{')) {
      for (;;) {
        if (!scanner.Next(true, &token)) return false;
        if (token.Is('}')) break;
        if (!token.Is('(')) return false;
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
    } else if (!scanner.Next(false, &token)) {
      return false;  // a key needs its value on the same line
    }
  }
}

}  // namespace

bool IsNumberToken(std::string_view token) {
  NumberJudge judge;
  for (char c : token) judge.Take(static_cast<Byte>(c));
  return judge.Number();
}

FormCheck CheckNewForm(TextSource& source) {
  TokenScanner scanner(source);
  Token token;
  FacesSeen seen;
  bool newForm = true;
  while (newForm && scanner.SkipToToken(true)) {
    newForm = scanner.Next(true, &token) && token.Is('{') && ReadEntity(scanner, &seen);
  }
  if (scanner.failed()) return FormCheck::kReadFailed;
  if (!newForm) return FormCheck::kOldForm;
  return seen.bracketedAxes && !seen.fiveNumbers ? FormCheck::kBracketedAxes
                                                 : FormCheck::kConverted;
}

FormCheck NewFormOf(const char* text) {
  TextSource source;
  source.OpenMemory(text);
  return CheckNewForm(source);
}

}  // namespace korvel
