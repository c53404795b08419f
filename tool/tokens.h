// The token reader: splits one NUL-terminated map text into whitespace-separated tokens.
// Bytes 0x01..0x20 are whitespace, 0 ends the text, "//" where a token would begin starts a
// comment to the end of the line, and a double quote starts a token running to the next quote
// (line feeds included, and not counted). A token holds at most 127 characters.
#pragma once

#include <cstddef>

namespace korvel {

inline constexpr int kTokenSize = 128;

extern char tokenText[kTokenSize];  // the current token, NUL-terminated
extern const char* tokenCursor;     // the reading position in the text
extern int tokenLine;               // the line messages report, 1 at the start
extern bool tokenPushedBack;

// A point up to which the text may be read without looking for its end: at least `want` bytes
// past tokenCursor where the text runs that far, never past the byte after its NUL. For readers
// that take whole words at a time.
const char* TokenTextReadable(std::size_t want);

// Starts reading `text`, which must stay alive while it is read: cursor at its start, line 1,
// no token pushed back.
void BeginTokens(const char* text);

// Stores the next token in tokenText and returns true. Returns false at the end of the text
// (tokenText keeps the previous token); with crossLines false, anything but a token on this line
// is fatal "Line %i is incomplete".
bool NextToken(bool crossLines);

// While tokenLimitDeferred is set, a token of 128 characters or more throws TokenTooLargeExit
// instead of the fatal error, so that a caller may read the text another way before the error
// stands; FailTokenTooLarge then makes it fatal, "Token too large on line %i".
struct TokenTooLargeExit {
  int line;
};
extern bool tokenLimitDeferred;
[[noreturn]] void FailTokenTooLarge(int line);

// Makes the next NextToken return true at once with tokenText unchanged, whatever its argument.
void PushBackToken();

}  // namespace korvel
