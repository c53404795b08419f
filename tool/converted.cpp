#include "tool/converted.h"

#include <cstdint>

namespace korvel {

namespace {

using Byte = unsigned char;

// The token reader's rules without its length limit: the tokens are views into the text.
class TokenScanner {
 public:
  explicit TokenScanner(const char* text) : at_(reinterpret_cast<const Byte*>(text)) {}

  // Steps to the start of the next token; false at the end of the text or, with crossLines
  // false, at a line feed or a comment, where the reader would find the line incomplete.
  bool SkipToToken(bool crossLines) {
    for (;;) {
      while (*at_ <= ' ') {
        if (*at_ == 0 || (*at_ == '\n' && !crossLines)) return false;
        ++at_;
      }
      if (at_[0] != '/' || at_[1] != '/') return true;
      if (!crossLines) return false;
      while (*at_ != '\n' && *at_ != 0) ++at_;
    }
  }

  // The next token, as SkipToToken finds it; false where there is none or a quote is not closed.
  bool Next(bool crossLines, std::string_view* token) {
    if (!SkipToToken(crossLines)) return false;
    const Byte* start = at_;
    if (*at_ == '"') {
      ++start;
      do {
        if (*++at_ == 0) return false;
      } while (*at_ != '"');
      *token = View(start, at_);
      ++at_;
    } else {
      while (*at_ > ' ') ++at_;
      *token = View(start, at_);
    }
    return true;
  }

 private:
  static std::string_view View(const Byte* from, const Byte* to) {
    return {reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from)};
  }

  const Byte* at_;
};

// A face line whose opening "(" has just been read, ending with its line.
bool ReadFace(TokenScanner& scanner) {
  std::string_view token;
  for (int point = 0; point < 3; ++point) {
    if (point > 0 && (!scanner.Next(false, &token) || token != "(")) return false;
    for (int axis = 0; axis < 3; ++axis) {
      if (!scanner.Next(false, &token) || !IsNumberToken(token)) return false;
    }
    if (!scanner.Next(false, &token) || token != ")") return false;
  }
  if (!scanner.Next(false, &token)) return false;  // the texture name: any token
  for (int number = 0; number < 5; ++number) {
    if (!scanner.Next(false, &token) || !IsNumberToken(token)) return false;
  }
  // A sixth number would be an old face line run into the next one.
  return !scanner.SkipToToken(false);
}

// An entity whose "{" has just been read, up to its closing "}".
bool ReadEntity(TokenScanner& scanner) {
  std::string_view token;
  for (;;) {
    if (!scanner.Next(true, &token)) return false;
    if (token == "}") return true;
    if (token == "{") {
      for (;;) {
        if (!scanner.Next(true, &token)) return false;
        if (token == "}") break;
        if (token != "(" || !ReadFace(scanner)) return false;
      }
    } else if (!scanner.Next(false, &token)) {
      return false;  // a key needs its value on the same line
    }
  }
}

}  // namespace

bool IsNumberToken(std::string_view token) {
  std::size_t at = 0;
  bool negative = !token.empty() && token[0] == '-';
  if (!token.empty() && (token[0] == '-' || token[0] == '+')) ++at;
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  bool digits = false, point = false;
  for (; at < token.size(); ++at) {
    char c = token[at];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (!point && (magnitude = magnitude * 10 + (c - '0')) > limit) return false;
    } else {
      return false;
    }
  }
  return digits;
}

bool IsConvertedText(const char* text) {
  TokenScanner scanner(text);
  std::string_view token;
  while (scanner.SkipToToken(true)) {
    if (!scanner.Next(true, &token) || token != "{" || !ReadEntity(scanner)) return false;
  }
  return true;
}

}  // namespace korvel
