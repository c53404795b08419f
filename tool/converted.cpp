#include "tool/converted.h"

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

// What the check needs of a token: whether it is one given character, and whether a number.
struct Token {
  std::size_t length = 0;
  Byte first = 0;
  bool number = false;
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
        judge.Take(*at_++);
        ++token->length;
      }
      ++at_;
    } else {
      for (;;) {
        while (*at_ > ' ') {
          judge.Take(*at_++);
          ++token->length;
        }
        if (*at_ != 0 || !More()) break;
      }
    }
    token->number = judge.Number();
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

// A face line whose opening "(" has just been read, ending with its line.
bool ReadFace(TokenScanner& scanner) {
  Token token;
  for (int point = 0; point < 3; ++point) {
    if (point > 0 && (!scanner.Next(false, &token) || !token.Is('('))) return false;
    for (int axis = 0; axis < 3; ++axis) {
      if (!scanner.Next(false, &token) || !token.number) return false;
    }
    if (!scanner.Next(false, &token) || !token.Is(')')) return false;
  }
  if (!scanner.Next(false, &token)) return false;  // the texture name: any token
  for (int number = 0; number < 5; ++number) {
    if (!scanner.Next(false, &token) || !token.number) return false;
  }
  // A sixth number would be an old face line run into the next one.
  return !scanner.SkipToToken(false);
}

// An entity whose "{" has just been read, up to its closing "}".
bool ReadEntity(TokenScanner& scanner) {
  Token token;
  for (;;) {
    if (!scanner.Next(true, &token)) return false;
    if (token.Is('}')) return true;
    if (token.Is('{')) {
      for (;;) {
        if (!scanner.Next(true, &token)) return false;
        if (token.Is('}')) break;
        if (!token.Is('(') || !ReadFace(scanner)) return false;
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

FormCheck CheckConvertedText(TextSource& source) {
  TokenScanner scanner(source);
  Token token;
  bool converted = true;
  while (converted && scanner.SkipToToken(true)) {
    converted = scanner.Next(true, &token) && token.Is('{') && ReadEntity(scanner);
  }
  if (scanner.failed()) return FormCheck::kReadFailed;
  return converted ? FormCheck::kConverted : FormCheck::kNotConverted;
}

bool IsConvertedText(const char* text) {
  TextSource source;
  source.OpenMemory(text);
  return CheckConvertedText(source) == FormCheck::kConverted;
}

}  // namespace korvel
