// The state of one conversion: the token reader over the map's text, the entity being read with
// its pairs, the output and the count. A conversion owns all of it, so two conversions can run
// side by side; each function of the reader and the converter works on one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/common.h"
#include "tool/entity.h"
#include "tool/tokens.h"

// Face lines have a second direct path for processors with 32-byte vectors and bit deposit.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KORVEL_WIDE_FACE_PATH 1
#else
#define KORVEL_WIDE_FACE_PATH 0
#endif

namespace korvel {

// What the direct path made of a face line read from just after its "(": where its line end and
// its flags stand, and the length of the converted line.
struct FaceLine {
  int end, flagsAt, length;
};

class Conversion {
 public:
  Conversion() = default;
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;
  // Waits for the blocks being read ahead, whose face lines go to this conversion.
  ~Conversion() { source.Stop(); }

  // The token reader (see tokens.h for the lexical rules).
  char tokenText[kTokenSize] = {};  // the current token, NUL-terminated
  const char* tokenCursor = "";     // the reading position in the text
  int tokenLine = 1;                // the line messages report, 1 at the start
  bool tokenPushedBack = false;
  // While set, a token of 128 characters or more throws TokenTooLargeExit instead of the fatal
  // error, so that the caller may read the text another way before the error stands.
  bool tokenLimitDeferred = false;

  // The entity being read (see entity.h), the converted text and the entities converted so far.
  EntityRecord currentEntity;
  TextWriter outputFile;
  int entityCount = 0;
  // Set by ConvertOpenMap with kAlreadyConverted: every face line is in the bracketed-axes form.
  bool bracketedAxes = false;
  // Set by ConvertOpenMap with kHoldsNul: the offset of the NUL byte at which the text ended.
  std::int64_t nulAt = -1;

  // The text being read: a NUL-terminated one in memory, or a file read through a buffer.
  TextSource source;

  // Whether face lines take the direct path for wide processors; both paths convert alike.
  static bool WideFacePathAvailable();
  bool wideFacePath = WideFacePathAvailable();
  // Whether keep-layout's face lines written the usual way take a direct path at all; tests turn
  // it off to hold the direct paths to the token by token reading.
  bool directFacePath = true;
  // -k: the map's own text is written, with each face line's flags token replaced by the rotation
  // and scales, one space apart. The few tokens the new form would not read back as they were
  // read (a mark with more after it, a number that is no number) are written as the default
  // conversion writes them, and a token after a face line on its line goes to a line of its own.
  // Set before the text is begun.
  bool keepLayout = false;
  // The face lines of this text taken as converted when their block was read ahead.
  std::size_t facesTakenAhead = 0;

  // Starts reading a NUL-terminated `text`, which must stay alive while it is read: cursor at its
  // start, line 1, no token pushed back.
  void BeginTokens(const char* text);
  // Starts reading what `source` was opened on, from where it stands; outputFile must be open.
  void BeginSourceTokens();

  // Stores the next token in tokenText and returns true. Returns false at the end of the text
  // (tokenText keeps the previous token); with crossLines false, anything but a token on this
  // line is fatal "Line %i is incomplete". A file that cannot be read on is fatal "File read
  // failure", and the output file is removed.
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

  // Reads and writes one entity: 1 when one was converted, 0 when the text holds no further
  // entity, -1 when one of its brushes was malformed (nothing more is written for it).
  int ParseEntity();

  // Reads the value of the pair whose key is the current token (it must stand on the same line)
  // and adds the pair to currentEntity.
  void ParsePair();

  // Reads the brush whose "{" has just been read and writes it converted; false when a face line
  // is malformed (a point not between "(" and ")", or a number outside 32 bits).
  bool ConvertBrush();

  // Converts the text begun, entity by entity, counting entityCount; returns the last ParseEntity
  // result: 0 when every entity converted, -1 at a malformed brush.
  int ConvertEntities();

  // Converts a whole NUL-terminated text into memory: the converted text is appended to `out`. A
  // fatal error still propagates, with what was converted before it in `out`.
  int ConvertText(const char* text, std::string* out);

  // The file being read could not be read on, or is not the map that was opened: the output
  // file is removed and the run ends with "File read failure".
  [[noreturn]] void ReadFailure();

 private:
  // A fatal error met in the text, told after any failure of the output written before it.
  [[noreturn]] void Fail(const char* format, ...)
      __attribute__((format(KORVEL_PRINTF_FORMAT, 2, 3)));
  // The token being read at `at` fills tokenText.
  [[noreturn]] void TokenTooLarge(const unsigned char* at);
  // Reads more of the file, keeping the bytes from `keep` on; true when more came. `keep` is
  // moved with the bytes; a reading failure is ReadFailure. With `token`, the start of a token
  // being read, keep-layout keeps that token's bytes too, and moves *token with them.
  bool ReadMore(const unsigned char*& keep, const unsigned char** token = nullptr);
  template <int kKind>
  void CopyTokenSpan(const unsigned char*& cursor, int& stored);
  const char* ReadAhead(std::size_t want);
  // NextToken's two steps: past whitespace and comments to the next token, then the token.
  bool SkipToToken(const unsigned char*& cursor, bool crossLines);
  void ReadToken(const unsigned char* cursor);

  // The face lines of a block read ahead, converted by the direct path on the thread that read
  // it, in the order of their places in the block.
  struct alignas(64) PreparedFaces {  // a cache line of its own for each thread that writes one
    struct Entry {
      std::uint32_t at;      // just after the line's "(", from the block's start
      std::uint32_t textAt;  // the converted line in `text`
      std::uint8_t end, flagsAt;
      std::uint16_t length;
    };
    std::unique_ptr<Entry[]> entries;
    std::unique_ptr<char[]> text;
    std::size_t entryRoom = 0, textRoom = 0, count = 0;
  };

  bool NextNumber(std::int32_t* value);
  bool NextMark(char mark);
  template <bool kKeep>
  int ParseEntityAs();
  template <bool kKeep>
  bool ConvertBrushAs();
  // What ConvertBrushAs found at the start of a brush's line.
  enum class BrushLine { kConverted, kClosed, kFace };
  template <bool kKeep>
  BrushLine NextBrushLine(int& faceLine);
  template <bool kKeep>
  bool ConvertFaceTokens(int& faceLine);
  void PutFace(const BrushFace& face, std::size_t nameLength);
  bool ConvertPlainFace();
  bool ConvertPlainFaceKept();
  bool TakePreparedFacesKept();
  const PreparedFaces::Entry* PreparedSpan(const PreparedFaces& faces, const char* block,
                                           std::size_t most, std::size_t& length, int& lines) const;
  void EndPreparedSpan(const PreparedFaces& faces, const char* block,
                       const PreparedFaces::Entry* face, int lines);
  // Keep-layout's direct path writes the few bytes before a face line's "(" (a line end, mostly)
  // with the line; more are written first.
  static constexpr std::size_t kKeptBeforeMost = 16;
  // Keep-layout: what the source took off the start of the text, and how its lines end.
  void KeepTextStart();
  // Keep-layout: writes the text from keptFrom_ up to `at` as it is.
  void KeepUpTo(const char* at);
  // Keep-layout: writes `with` in place of the text from `begin` to tokenCursor.
  void KeepReplacing(const char* begin, std::string_view with);
  // Keep-layout: the current token, a mark or number of a face line, as the new form reads it.
  void KeepMark(char mark);
  void KeepNumber(std::int32_t value);
  // Keep-layout: a line end before `at`, like the last one written.
  void KeepLineBreak(const char* at);
  // Keep-layout: after the text [begin, end) is written as it stands, whether the last line end
  // written is CR LF and whether the last byte written is a CR.
  void NoteLineEnds(const char* begin, const char* end);
  // NoteLineEnds for the `before` bytes up to a face line's "(", just read: mostly a line end
  // alone, which is noted here without a call.
  void NoteLineEndsBeforeFace(std::size_t before) {
    if (before >= 2 && tokenCursor[-2] == '\n') {
      lineEndCrLf_ = before >= 3 ? tokenCursor[-3] == '\r' : lastWrittenCr_;
    } else if (before > 0) {
      NoteLineEnds(keptFrom_, tokenCursor);
    }
  }
  void PrepareFaces(std::size_t slot, const char* begin, const char* end);
  void ReserveFaces(std::size_t slot, std::size_t bytes);
  void UsePreparedFaces();
  void PutBraceLine(char brace);
  void PutTextureName(const char* name, std::size_t length);

  const char* readableEnd_ = "";
  std::size_t tokenLength_ = 0;  // the length of tokenText
  const char* tokenBegin_ = "";  // where the current token begins in the text
  // Keep-layout: the first byte of the text not written yet; whether a token replaced there was
  // quoted, so that a token right after it needs a space; whether the last line end written was
  // CR LF, and the last byte written a CR.
  const char* keptFrom_ = "";
  bool spaceBeforeToken_ = false;
  bool lineEndCrLf_ = false;
  bool lastWrittenCr_ = false;
  std::array<PreparedFaces, TextSource::kSlots> preparedFaces_;
  const PreparedFaces* faces_ = nullptr;  // those of the block being read
  std::size_t nextFace_ = 0;
};

}  // namespace korvel
