// The token reader's rules, which Conversion::NextToken follows: a map text is split into
// whitespace-separated tokens. Bytes 0x01..0x20 are whitespace, 0 ends the text, "//" where a
// token would begin starts a comment to the end of the line, and a double quote starts a token
// running to the next quote (line feeds included, and not counted). A token holds at most 127
// characters; 128 is fatal "Token too large on line %i". In a text without a single line feed,
// each carriage return ends a line as a line feed does; a UTF-8 byte-order mark at the very start
// is not part of the text (see TextSource).
#pragma once

namespace korvel {

inline constexpr int kTokenSize = 128;

// What a conversion with its tokenLimitDeferred set throws in place of "Token too large on line
// %i"; FailTokenTooLarge makes it fatal after all.
struct TokenTooLargeExit {
  int line;
};
[[noreturn]] void FailTokenTooLarge(int line);

}  // namespace korvel
