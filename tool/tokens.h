// The token reader: it splits a map's text into whitespace-separated tokens and reads nothing else
// of it, writing nothing. Bytes 0x01..0x20 are whitespace, 0 ends the text, "//" where a token
// would begin starts a comment to the end of the line, and a double quote starts a token running
// to the next quote (line feeds included, and not counted). A token holds at most 127
// characters; 128 is fatal "Token too large on line %i". In a text without a single line feed,
// each carriage return ends a line as a line feed does; a UTF-8 byte-order mark at the very start
// is not part of the text (see TextSource).
#pragma once

#include <cstddef>

#include "common/common.h"

namespace korvel {

inline constexpr int kTokenSize = 128;

// What a reader with its tokenLimitDeferred set throws in place of "Token too large on line %i";
// FailTokenTooLarge makes it fatal after all.
struct TokenTooLargeExit {
  int line;
};
[[noreturn]] void FailTokenTooLarge(int line);

class TokenReader {
 public:
  // What the reader tells whoever writes from the text it holds. Without one, nothing is told,
  // and a file that cannot be read on is fatal "File read failure" at once.
  class Observer {
   public:
    // The text before `at` is passed: it is about to leave the buffer, or the reading ends there.
    virtual void Passing(const char* at) = 0;
    // The buffer was refilled: what was kept from Passing's `at` on now begins at `kept`.
    virtual void Moved(const char* kept) = 0;
    // A fatal error of the text is about to be told; tokenCursor stands where reading stopped.
    virtual void BeforeFatal() = 0;
    // The file could not be read on, or is not the map that was opened.
    [[noreturn]] virtual void ReadFailed() = 0;

   protected:
    ~Observer() = default;
  };

  TokenReader() = default;
  TokenReader(const TokenReader&) = delete;
  TokenReader& operator=(const TokenReader&) = delete;

  // The text being read: a NUL-terminated one in memory, or a file read through a buffer.
  TextSource source;

  char tokenText[kTokenSize] = {};  // the current token, NUL-terminated
  std::size_t tokenLength = 0;      // the length of tokenText
  const char* tokenCursor = "";     // the reading position in the text
  // Where the current token begins in the text; held across refills only with KeepTokenBytes.
  const char* tokenBegin = "";
  int tokenLine = 1;  // the line messages report, 1 at the start
  bool tokenPushedBack = false;
  // While set, a token of 128 characters or more throws TokenTooLargeExit instead of the fatal
  // error, so that the caller may read the text another way before the error stands.
  bool tokenLimitDeferred = false;

  // Who is told of the text passed and of fatal errors; null for no one.
  void SetObserver(Observer* observer) { observer_ = observer; }
  // Whether a refill keeps the bytes of the token being read, so that tokenBegin stays valid.
  void KeepTokenBytes(bool keep) { keepTokenBytes_ = keep; }

  // Starts reading a NUL-terminated `text`, which must stay alive while it is read: cursor at its
  // start, line 1, no token pushed back.
  void BeginTokens(const char* text);
  // Starts reading what `source` was opened on, from where it stands, its first block read.
  void BeginSourceTokens();

  // Stores the next token in tokenText and returns true. Returns false at the end of the text
  // (tokenText keeps the previous token); with crossLines false, anything but a token on this
  // line is fatal "Line %i is incomplete". A file that cannot be read on is ReadFailure.
  bool NextToken(bool crossLines);

  // Makes the next NextToken return true at once with tokenText unchanged, whatever its argument.
  void PushBackToken() { tokenPushedBack = true; }

  // A point up to which the text may be read without looking for its end: at least `want` bytes
  // (at most kMaxLookAhead) past tokenCursor where the text runs that far, never past the byte
  // after its end. For readers that take whole words at a time; valid until the next NextToken.
  static constexpr std::size_t kMaxLookAhead = 4096;
  const char* TokenTextReadable(std::size_t want) {
    if (readableEnd_ > tokenCursor &&
        static_cast<std::size_t>(readableEnd_ - tokenCursor) >= want) {
      return readableEnd_;
    }
    return ReadAhead(want);
  }

  // A fatal error met in the text at tokenCursor, told after the observer's BeforeFatal.
  [[noreturn]] void Fail(const char* format, ...)
      __attribute__((format(KORVEL_PRINTF_FORMAT, 2, 3)));
  // The file being read could not be read on: the observer's ReadFailed.
  [[noreturn]] void ReadFailure();

 private:
  // The token being read at `at` fills tokenText.
  [[noreturn]] void TokenTooLarge(const unsigned char* at);
  // Reads more of the file, keeping the bytes from `keep` on; true when more came. `keep` is
  // moved with the bytes. With `token`, the start of a token being read, and KeepTokenBytes, that
  // token's bytes are kept too, and *token moved with them.
  bool ReadMore(const unsigned char*& keep, const unsigned char** token = nullptr);
  bool ReadMoreAt(const unsigned char*& cursor, const unsigned char** token = nullptr);
  template <int kKind>
  void CopyTokenSpan(const unsigned char*& cursor, int& stored);
  const char* ReadAhead(std::size_t want);
  // NextToken's two steps: past whitespace and comments to the next token, then the token.
  bool SkipToToken(const unsigned char*& cursor, bool crossLines);
  void ReadToken(const unsigned char* cursor);

  const char* readableEnd_ = "";
  Observer* observer_ = nullptr;
  bool keepTokenBytes_ = false;
};

}  // namespace korvel
