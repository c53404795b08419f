#include "tool/tokens.h"

#include <cstring>

#include "common/common.h"

namespace korvel {

char tokenText[kTokenSize];
const char* tokenCursor = "";
int tokenLine = 1;
bool tokenPushedBack = false;
bool tokenLimitDeferred = false;

namespace {
// The end of what TokenTextReadable last found readable in the current text.
const char* readableEnd = "";
}  // namespace

const char* TokenTextReadable(std::size_t want) {
  if (readableEnd <= tokenCursor || static_cast<std::size_t>(readableEnd - tokenCursor) < want) {
    // Looking well ahead once saves looking again for every line.
    constexpr std::size_t kLookAhead = 1 << 16;
    std::size_t length = strnlen(tokenCursor, kLookAhead);
    readableEnd = tokenCursor + (length < kLookAhead ? length + 1 : kLookAhead);
  }
  return readableEnd;
}

void BeginTokens(const char* text) {
  readableEnd = text;
  tokenCursor = text;
  tokenLine = 1;
  tokenPushedBack = false;
}

void PushBackToken() { tokenPushedBack = true; }

void FailTokenTooLarge(int line) { FatalError("Token too large on line %i", line); }

[[noreturn]] static void TokenTooLarge() {
  if (tokenLimitDeferred) throw TokenTooLargeExit{tokenLine};
  FailTokenTooLarge(tokenLine);
}

bool NextToken(bool crossLines) {
  if (tokenPushedBack) {
    tokenPushedBack = false;
    return true;
  }
  const auto* cursor = reinterpret_cast<const unsigned char*>(tokenCursor);
  for (;;) {
    while (*cursor <= ' ') {
      if (*cursor == 0) {
        tokenCursor = reinterpret_cast<const char*>(cursor);
        if (!crossLines) FatalError("Line %i is incomplete", tokenLine);
        return false;
      }
      if (*cursor == '\n') {
        if (!crossLines) FatalError("Line %i is incomplete", tokenLine);
        ++tokenLine;
      }
      ++cursor;
    }
    if (cursor[0] != '/' || cursor[1] != '/') break;
    if (!crossLines) FatalError("Line %i is incomplete\n", tokenLine);
    while (*cursor != '\n') {
      if (*cursor == 0) {
        tokenCursor = reinterpret_cast<const char*>(cursor);
        return false;
      }
      ++cursor;
    }
    ++cursor;
    ++tokenLine;
  }

  int stored = 0;
  if (*cursor == '"') {
    ++cursor;
    while (*cursor != '"') {
      if (*cursor == 0) {
        tokenCursor = reinterpret_cast<const char*>(cursor);
        FatalError("EOF inside quoted token");
      }
      tokenText[stored++] = static_cast<char>(*cursor++);
      if (stored == kTokenSize) TokenTooLarge();
    }
    ++cursor;
  } else {
    while (*cursor > ' ') {
      tokenText[stored++] = static_cast<char>(*cursor++);
      if (stored == kTokenSize) TokenTooLarge();
    }
  }
  tokenText[stored] = 0;
  tokenCursor = reinterpret_cast<const char*>(cursor);
  return true;
}

}  // namespace korvel
