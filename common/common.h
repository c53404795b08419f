// The common library: the one fatal-error path and the file helpers the tool uses.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/platform.h"

namespace korvel {

// Thrown by FatalError once its banner and message are on standard output; main turns it into
// exit status 1 after flushing what is open. `message` is the formatted text, without the banner.
struct FatalErrorExit {
  std::string message;
};

// Prints "************ ERROR ************\n", the printf-formatted message and "\n" to standard
// output, then throws FatalErrorExit. Never returns.
[[noreturn]] void FatalError(const char* format, ...)
    __attribute__((format(KORVEL_PRINTF_FORMAT, 1, 2)));

// Gives back a loaded text of `bytes` bytes (its NUL included).
struct TextDeleter {
  std::size_t bytes = 0;
  void operator()(char* p) const { platform::ReleaseText(p, bytes); }
};
// A loaded text: file length plus one bytes, the last one 0.
using TextBuffer = std::unique_ptr<char[], TextDeleter>;

// Opens a regular file for binary reading. Looks at the name first and never opens anything
// else (a directory, FIFO or device is fatal); an open that fails is fatal
// "Error opening %s: %s".
platform::File OpenInputFile(const char* path);

// The file's length in bytes; the reading position is left where it was.
std::int64_t FileLength(platform::File& file);

// Reads exactly `count` bytes into `buffer`; fewer is fatal "File read failure".
void ReadExact(platform::File& file, char* buffer, std::size_t count);

// Loads a file whole into `out` (NUL-terminated) and returns its length. Every failure
// is fatal and happens before anything is created, moved or deleted.
std::int64_t ReadWholeFile(const char* path, TextBuffer& out);

// ReadWholeFile on a file opened with OpenInputFile. A file that changes while it is read (bytes
// appended, cut or rewritten) is fatal "File read failure"; a length beyond memory is fatal
// "Out of memory loading %s (%lld bytes)".
std::int64_t ReadOpenFile(platform::File& file, const char* path, TextBuffer& out);

// Cuts the extension off a file name in place: the last "." after the first character goes with
// everything after it, unless a "/" (other than a trailing one) stands between.
void RemoveExtension(char* name);

// Text output gathered in one buffer and written in large blocks, every line feed written as
// carriage return and line feed. It writes to a file or, for tests, appends to a string.
class TextWriter {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;
  // The most that Reserve may be asked for.
  static constexpr std::size_t kMaxReserve = 4096;

  // The size of the buffer the next Open gives (at least kMaxReserve): tests and the fuzzer make it
  // small, so that the buffer's end is met by small texts.
  void SetBufferSize(std::size_t bytes);

  // Starts writing to `file`, which is named `name` in messages and removed when writing fails.
  void OpenFile(platform::File file, const char* name);
  // Appends to `sink`; with nullptr, drops what is written (a run that must not write).
  void OpenMemory(std::string* sink);
  bool IsOpen() const { return open_; }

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

  // Writes what is buffered; a failure is handled as in Close.
  void Flush();

  // Writes what is buffered, puts the file on the disk when `sync` is set, and closes it. A
  // failure closes and removes the file and is fatal "Couldn't write to %s: %s".
  void Close(bool sync);
  // Close with `sync`, except that the file is handed back still open (and still locked).
  platform::File Finish();
  // After a fatal error elsewhere: writes what is buffered and closes, so the file holds all that
  // was converted; a file that cannot be completed is removed. Never fatal.
  void Abandon();

  // The file being written, for setting its access before it is closed.
  platform::File& file() { return file_; }

 private:
  void Open();
  void Drain();
  bool WriteBuffered(int* error);
  [[noreturn]] void Fail(int error);

  std::unique_ptr<char[]> buffer_;
  std::size_t bufferSize_ = kBufferSize;
  std::size_t allocated_ = 0;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
#ifndef NDEBUG
  char* reserved_ = nullptr;
#endif
  platform::File file_;
  std::string* sink_ = nullptr;
  bool toFile_ = false;
  std::string name_;
  bool open_ = false;
};

}  // namespace korvel
