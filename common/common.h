// The common library over the platform layer: the one fatal-error path, the console, a map's
// text read in blocks (TextSource), the converted text written in blocks (TextWriter) and the
// file helpers the tool uses.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/background.h"
#include "common/platform.h"

namespace korvel {

// What a fatal error is, for code that treats one kind apart; every kind prints and ends the run
// alike.
enum class FatalKind {
  kOther,
  kReadFailure,  // a map that could not be read on: "File read failure"
};

// Thrown by FatalError once its banner and message are on standard output; main turns it into
// exit status 1 after flushing what is open. `message` is the formatted text, without the banner.
struct FatalErrorExit {
  std::string message;
  FatalKind kind = FatalKind::kOther;
};

// Prints "************ ERROR ************\n", the printf-formatted message and "\n" to standard
// output, then throws FatalErrorExit. Never returns.
[[noreturn]] void FatalError(const char* format, ...)
    __attribute__((format(KORVEL_PRINTF_FORMAT, 1, 2)));
// The printf-formatted text of `format` with `args`.
std::string FormatText(const char* format, std::va_list args)
    __attribute__((format(KORVEL_PRINTF_FORMAT, 1, 0)));
// FatalError with its message formatted already, and of `kind`.
[[noreturn]] void FatalErrorText(std::string message, FatalKind kind = FatalKind::kOther);
// The fatal error that a map could not be read on: "File read failure".
[[noreturn]] void FatalReadFailure();

// While set, FatalError on this thread prints nothing: the message travels in FatalErrorExit, for
// a conversion done ahead of its turn whose error is printed, if at all, at its turn.
extern thread_local bool fatalErrorsQuiet;

// Console text: printed on standard output at once or, while this thread has a capture set, added
// to the capture's string instead, for a map whose text must wait until an earlier map's is done.
// FatalError prints through it.
void Say(const char* format, ...) __attribute__((format(KORVEL_PRINTF_FORMAT, 1, 2)));
void SayText(std::string_view text);
// From now on this thread's console text goes to `into`; nullptr prints it again.
void CaptureConsole(std::string* into);

// Opens a regular file for binary reading. Looks at the name first and never opens anything
// else (a directory, FIFO or device is fatal); an open that fails is fatal
// "Error opening %s: %s".
platform::File OpenInputFile(const char* path);

// OpenInputFile that also tells what stood at the name when it was looked at (`entry`, a symbolic
// link not followed) and what the file opened is (`info`, its length among it), from as few looks
// as the name allows: one, where a regular file stands there.
platform::File OpenInputFile(const char* path, platform::PathInfo* entry, platform::PathInfo* info);

// The file's length in bytes; the reading position is left where it was.
std::int64_t FileLength(platform::File& file);

// A map's text, read through a buffer of fixed size that is refilled as it is read, or held whole
// in memory. What is held is [Begin(), End()) and *End() is 0, so a reader stops at the end of
// what is held as it stops at a NUL in the text, and asks Refill there whether more follows.
// Once a file has filled the buffer, the blocks after it are read in the background, several at
// once, while this one is read (unless SetOverlap(false), or resources were refused: see
// ResourcesRefused); what a read meets is told when its block is asked for. A preparer, when set,
// goes over each block read in the background, on the thread that read it.
// A file read on this thread alone goes through blocks of kInlineBufferSize at most, one buffer
// kept from file to file; one read ahead, through blocks of the buffer size, allocated at its turn.
class TextSource {
 public:
  static constexpr std::size_t kBufferSize = 1 << 19;
  // The least buffer SetBufferSize gives: room for the longest look-ahead a reader keeps.
  static constexpr std::size_t kMinBufferSize = 8192;
  // The blocks held at once: the one being read and those read ahead of it.
  static constexpr std::size_t kSlots = 6;
  // The block of a file read without reading ahead, and of every file in a run left lean: it
  // stays in the processor's cache and takes few fresh pages from the system.
  static constexpr std::size_t kInlineBufferSize = 1 << 15;

  enum class Fill { kMore, kEnd, kFailed };

  TextSource() = default;
  TextSource(const TextSource&) = delete;
  TextSource& operator=(const TextSource&) = delete;
  ~TextSource() { StopReadingAhead(); }

  // Called with a block read in the background: its slot (below kSlots), and its bytes
  // [begin, end), where *end is 0. A block whose preparer throws counts as not prepared.
  using Preparer = std::function<void(std::size_t slot, const char* begin, const char* end)>;
  // Called on the thread that reads the text before a block of at most `bytes` is read ahead into
  // `slot`: what the preparer needs for it is allocated there, never on the thread that reads it.
  // A throw (std::bad_alloc) leaves the block to be read at its turn.
  using Reserver = std::function<void(std::size_t slot, std::size_t bytes)>;

  // The size of the blocks read ahead, and the most that a block read in-line holds (tests make it
  // small to reach its edges).
  void SetBufferSize(std::size_t bytes);
  // Whether a file's next blocks are read in the background (the default).
  void SetOverlap(bool overlap) { overlap_ = overlap; }
  void SetPreparer(Preparer preparer, Reserver reserver) {
    preparer_ = std::move(preparer);
    reserver_ = std::move(reserver);
  }

  // A NUL-terminated text held by the caller, whole: Refill never adds to it.
  void OpenMemory(const char* text);
  // Allocates now the buffer that a file read in-line goes through, so that a later shortage does
  // not meet it there. Throws std::bad_alloc.
  void HoldBuffer();
  // `file`, a regular file of `length` bytes as `identity` describes it, read from its start.
  // The file must stay open until it is read to its end, Rewind or Finish, or Stop. Where the
  // buffers to read it ahead are refused, it is read in-line, and the run left lean. With `whole`,
  // all `length` bytes of the file as a look at it read them, held by the caller until then: a
  // file read in-line then begins with them, and only its end is looked at.
  void OpenFile(platform::File& file, std::int64_t length, const platform::PathInfo& identity,
                std::string_view whole = {});

  const char* Begin() const { return begin_; }
  const char* End() const { return end_; }
  // True while a file has bytes not yet read.
  bool HasMore() const { return file_ != nullptr && !atEnd_; }
  // Where the block that the last Refill read begins (after the bytes kept), and its slot when the
  // preparer went over it, or -1.
  const char* BlockBegin() const { return blockBegin_; }
  int PreparedSlot() const { return preparedSlot_; }

  // Keeps the bytes from `keep` (at most kMinBufferSize / 2 of them) and reads more after them;
  // `keep` is moved with its bytes. kMore when bytes were added, kEnd at the file's end (or for a
  // text in memory), kFailed when the file could not be read, or when it turned out shorter or
  // longer than its length or changed while it was read.
  Fill Refill(const char*& keep);

  // After the last read: kFailed when a file whose text ended before its end (at a NUL) is no
  // longer the file opened, unchanged; what follows the NUL is not read.
  Fill Finish();

  // After a reader met the end of the text at `at`, a NUL in what is held: whether bytes other
  // than NUL follow it in the file, which the text would then lose. *nulAt is the NUL's offset in
  // the file when they do, else -1; kFailed when the rest could not be read or the file changed.
  Fill AfterText(const char* at, std::int64_t* nulAt);
  // The same for the NUL at offset `nul` of `file`, `length` bytes long: kMore when bytes other
  // than NUL follow it, kEnd when none do, kFailed when they could not be read.
  static Fill AfterNul(platform::File& file, std::int64_t length, std::int64_t nul);

  // Whether the text holds no line feed at all: then each carriage return ends a line, and the
  // source hands it out as a line feed. Known once the first block is read.
  bool LoneCarriageReturns() const { return loneCr_; }
  // True once after the text's first block began with a UTF-8 byte-order mark, which the source
  // does not hand out: a reader that writes the text as it stands writes it there.
  bool TakeSkippedMark() {
    const bool skipped = markSkipped_;
    markSkipped_ = false;
    return skipped;
  }
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

  // Starts again from the first byte, for a second reading of the same text.
  bool Rewind();

  // Waits for the reads in the background and reads no more: the file may then be closed.
  void Stop();

 private:
  // Room before a block's bytes for the bytes kept from the block before.
  static constexpr std::size_t kKeepRoom = kMinBufferSize / 2;

  struct Slot {
    std::unique_ptr<char[]> buffer;
    std::int64_t offset = 0;
    std::size_t got = 0;
    int error = 0;
    bool prepared = false;
    // Last, so that it is gone (its read done) before the buffer.
    std::unique_ptr<BackgroundTask> task;
  };

  char* Block(const Slot& slot) const { return slot.buffer.get() + kKeepRoom; }
  std::size_t InlineSize() const { return std::min(bufferSize_, kInlineBufferSize); }
  static std::unique_ptr<char[]> NewBuffer(std::size_t block);
  // Slot 0 with a buffer of bufferSize_, the others to be allocated as they read ahead; false,
  // and the run left lean, where the system refuses it.
  bool HoldAheadBuffers();
  // Reads the block at slot.offset: `count` bytes, at most a block's.
  void ReadBlock(Slot& slot, bool prepare, std::size_t count);
  void ReadAhead();
  void StopReadingAhead();
  void Restart();
  // The first block, just read: whether the text holds a line feed, and its byte-order mark.
  void FirstBlock(char* block, std::size_t got);
  // Whether a line feed stands in the text from `offset` on; *carriageReturn set if a CR does.
  bool LineFeedAfter(std::int64_t offset, bool* carriageReturn);

  std::array<Slot, kSlots> slots_;
  std::size_t current_ = 0;  // the slot being read; the `ahead_` after it are being read ahead
  std::size_t ahead_ = 0;
  std::int64_t nextOffset_ = 0;  // where the next block to read ahead begins
  std::size_t bufferSize_ = kBufferSize;
  std::size_t allocated_ = 0;  // the bytes of each slot's block
  std::size_t block_ = 0;      // the bytes read at once from this file: all or the first of them
  bool readAhead_ = false;     // whether this file's blocks are read ahead
  const char* memory_ = nullptr;
  const char* begin_ = "";
  const char* end_ = "";
  const char* blockBegin_ = "";
  int preparedSlot_ = -1;
  platform::File* file_ = nullptr;
  std::int64_t length_ = 0;
  std::string_view whole_;  // the file's bytes read already, until the first block is taken
  std::int64_t read_ = 0;
  platform::PathInfo identity_;
  bool atEnd_ = true;
  bool overlap_ = true;
  bool loneCr_ = false;
  bool markSkipped_ = false;
  std::string translated_;  // a text in memory with its carriage returns as line feeds
  Preparer preparer_;
  Reserver reserver_;
};

// Cuts the extension off a file name in place: the last "." after the first character goes with
// everything after it, unless one of `separators` (other than a trailing one) stands between.
void RemoveExtension(char* name, std::string_view separators);
// RemoveExtension with the system's separators (platform::NameSeparators).
void RemoveExtension(char* name);

// What a memory sink that would grow past its limit throws.
struct MemoryLimitExceeded {};

// Text output gathered in one buffer and written in large blocks: Put writes every line feed as
// carriage return and line feed, Write and Reserve/Commit write bytes as they are. It writes to a
// file or, for tests, appends to a string. A file's full blocks are written in the background
// while the next one fills (unless SetOverlap(false), or resources were refused: see
// ResourcesRefused): a failure there is raised at the next call that writes, or at Settle, as if
// it had just happened.
class TextWriter {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;
  // The most that Reserve may be asked for.
  static constexpr std::size_t kMaxReserve = 4096;
  // The buffer of what is written without writing behind (a file with SetOverlap(false), a
  // memory sink) and of everything in a run left lean: it stays in the processor's cache and
  // takes few fresh pages from the system. The buffers of a file written behind, of the buffer
  // size, are allocated at its Open.
  static constexpr std::size_t kInlineBufferSize = 1 << 15;

  // The size of the blocks written behind, and the most that one written in-line holds (at least
  // kMaxReserve): tests and the fuzzer make it small, so that the buffer's end is met by small
  // texts.
  void SetBufferSize(std::size_t bytes);

  // Allocates now the buffer that in-line writing goes through, so that a later shortage does not
  // meet it there. Throws std::bad_alloc.
  void HoldBuffer();

  // Starts writing to `file`, which is named `name` in messages and removed when writing fails,
  // while that name is still the file `identity` describes (an unnamed file has no name to go).
  // Where the buffers to write it behind are refused, it is written in-line, and the run left lean.
  void OpenFile(platform::File file, const char* name, const platform::PathInfo& identity);
  // Whether full blocks of a file are written in the background (the default).
  void SetOverlap(bool overlap) { overlap_ = overlap; }
  // Appends to `sink`; with nullptr, drops what is written (a run that must not write). A sink
  // that would grow past `limit` bytes throws MemoryLimitExceeded.
  void OpenMemory(std::string* sink, std::size_t limit = static_cast<std::size_t>(-1));
  bool IsOpen() const { return open_; }
  // Compares what is written with the bytes of `file` from its start, in place of keeping it;
  // ComparedSame tells the result once the writing is flushed.
  void OpenComparing(platform::File& file);
  // After Flush: whether every byte written was the file's, and the file is `length` bytes.
  bool ComparedSame(std::int64_t length) const { return same_ && written_ == length; }
  // From now until the next Open, each line feed is written as a carriage return, for a text
  // whose lines end so.
  void SetLineFeedsAsCarriageReturns() { lineFeedsAsCr_ = true; }
  // The bytes written since the last Open, those still buffered included.
  std::int64_t Length() const { return written_ + (cursor_ - buffer_.get()); }

  // Room for `count` (at most kMaxReserve) bytes; hand the end of what was put there to Commit,
  // which must not lie past that room (checked in debug builds).
  char* Reserve(std::size_t count) {
    assert(count <= kMaxReserve);
    if (static_cast<std::size_t>(end_ - cursor_) < count) Drain();
#ifndef NDEBUG
    reserved_ = cursor_ + count;
#endif
    return cursor_;
  }
  void Commit(char* end) {
    assert(end >= cursor_ && end <= reserved_);
    cursor_ = end;
#ifndef NDEBUG
    reserved_ = nullptr;
#endif
  }

  // Writes `text` with each line feed expanded.
  void Put(std::string_view text);
  // Writes `text` as it is (text whose line ends are already as they must stand).
  void Write(std::string_view text);

  // Writes what is buffered; a failure is handled as in Close.
  void Flush();
  // Waits for the block being written in the background; its failure is handled as in Close.
  // Called before any other fatal error, so that the failure that came first is the one told.
  void Settle();

  // Writes what is buffered, puts the file on the disk when `sync` is set, and closes it. A
  // failure closes and removes the file and is fatal "Couldn't write to %s: %s".
  void Close(bool sync);
  // Close with `sync`, except that the file is handed back still open (and still locked).
  platform::File Finish(bool sync = true);
  // True when writing or closing failed since the last Open (the fatal error was raised).
  bool Failed() const { return failed_; }
  // After a fatal error elsewhere: writes what is buffered and closes, so the file holds all that
  // was converted; a file that cannot be completed is removed. Never fatal.
  void Abandon();
  // Closes and removes the file, whatever it holds: its text is not wanted. Never fatal.
  void Discard();

  // The file being written, for setting its access before it is closed.
  platform::File& file() { return file_; }

 private:
  // `behind`: a file whose full blocks are to be written in the background.
  void Open(bool behind);
  // The buffer of bufferSize_ that a file written behind fills; false, and the run left lean, where
  // the system refuses it.
  bool HoldBehindBuffer();
  void Drain();
  bool HandOver();
  bool Land(int* error);
  bool WriteBuffered(int* error);
  // Ahead of writing the buffer's first `count` bytes out: the count, and their line ends.
  void Written(std::size_t count);
  [[noreturn]] void Fail(int error);

  std::size_t InlineSize() const { return std::min(bufferSize_, kInlineBufferSize); }

  std::unique_ptr<char[]> buffer_;
  std::size_t bufferSize_ = kBufferSize;
  std::size_t allocated_ = 0;
  std::size_t block_ = 0;  // the bytes buffered before they are written: all or the first of them
  char* cursor_ = nullptr;
  char* end_ = nullptr;
#ifndef NDEBUG
  char* reserved_ = nullptr;
#endif
  platform::File file_;
  std::string* sink_ = nullptr;
  std::size_t sinkLimit_ = 0;
  bool toFile_ = false;
  bool failed_ = false;
  std::int64_t written_ = 0;
  bool lineFeedsAsCr_ = false;
  platform::File* compared_ = nullptr;
  bool same_ = true;
  std::string name_;
  platform::PathInfo identity_;
  bool open_ = false;
  bool overlap_ = true;
  bool writeBehind_ = false;  // whether this file's full blocks are written in the background
  // The block being written in the background: the first bytes of the buffer that is not filling.
  std::unique_ptr<char[]> spare_;
  std::size_t flyingCount_ = 0;
  bool flyingWritten_ = true;
  int flyingError_ = 0;
  bool inFlight_ = false;
  // Last, so that it is gone (its task done) before the file and the buffers.
  std::unique_ptr<BackgroundTask> background_;
};

}  // namespace korvel
