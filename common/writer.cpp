/*
 * Buffers text and passes it on in blocks to a file, to a string in memory or to a comparison with
 * an existing file. Put and Write fill the space between cursor_ and end_; once it is full, Drain
 * either swaps the block into spare_ for a background write or writes it in line. At most one
 * block is in flight, and it is waited for before the next one goes out, which keeps the file in
 * order. One of the Open methods sets up the state, and Close, Finish, Abandon or Discard ends it.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "common/common.h"
#include "common/lean.h"

namespace korvel {

void TextWriter::SetBufferSize(std::size_t bytes) {
  bufferSize_ = bytes < kMaxReserve ? kMaxReserve : bytes;
}

void TextWriter::Open(bool behind) {
  // Every way out of writing a file waits for its last block; this only guards the buffers.
  assert(!inFlight_);
  int ignored = 0;
  Land(&ignored);
  failed_ = false;
  // Lean, one buffer is all a file is written through.
  if (ResourcesRefused()) {
    background_.reset();
    spare_.reset();
  }
  HoldBuffer();
  writeBehind_ = behind && overlap_ && !ResourcesRefused() && HoldBehindBuffer();
  // A kept buffer may be larger than an in-line block, so end_ follows block_ and not allocated_.
  block_ = writeBehind_ ? allocated_ : InlineSize();
  cursor_ = buffer_.get();
  end_ = cursor_ + block_;
  open_ = true;
  written_ = 0;
  lineFeedsAsCr_ = false;
  compared_ = nullptr;
  same_ = true;
}

void TextWriter::OpenComparing(platform::File& file) {
  // Opening clears compared_, so it is set only afterwards. With no sink, the bytes are compared
  // and then dropped.
  OpenMemory(nullptr);
  compared_ = &file;
  name_ = "comparison";
}

// Must run exactly once for each block, before its bytes leave: it changes line feeds in place,
// and written_ is the offset at which the next comparison reads.
void TextWriter::Written(std::size_t count) {
  char* begin = buffer_.get();
  if (lineFeedsAsCr_) {
    for (char* at = begin;
         (at = static_cast<char*>(std::memchr(at, '\n', count - (at - begin))));) {
      *at++ = '\r';
    }
  }
  if (compared_ != nullptr && same_ && count > 0) {
    if (!spare_) spare_ = std::make_unique_for_overwrite<char[]>(allocated_);
    int error = 0;
    same_ = platform::ReadAt(*compared_, written_, spare_.get(), count, &error) == count &&
            std::memcmp(spare_.get(), begin, count) == 0;
  }
  written_ += static_cast<std::int64_t>(count);
}

void TextWriter::HoldBuffer() {
  assert(!inFlight_);
  // The buffer of a file written behind serves in-line writing too, unless the run is lean.
  const std::size_t inlineSize = InlineSize();
  if (buffer_ && (allocated_ == inlineSize || (allocated_ == bufferSize_ && !ResourcesRefused()))) {
    return;
  }
  buffer_.reset();
  spare_.reset();
  buffer_ = std::make_unique_for_overwrite<char[]>(inlineSize);
  allocated_ = inlineSize;
}

bool TextWriter::HoldBehindBuffer() {
  if (allocated_ == bufferSize_) return true;
  std::unique_ptr<char[]> buffer;
  try {
    // Allocated before the old buffer is let go, so a refusal leaves the in-line buffer usable.
    buffer = std::make_unique_for_overwrite<char[]>(bufferSize_);
  } catch (const std::bad_alloc&) {
    // The in-line buffer writes the same text.
    NoteResourcesRefused();
    return false;
  }
  // HandOver swaps the two buffers, so a spare of the old size must not survive.
  spare_.reset();
  buffer_ = std::move(buffer);
  allocated_ = bufferSize_;
  return true;
}

void TextWriter::OpenFile(platform::File file, const char* name,
                          const platform::PathInfo& identity) {
  Open(true);
  file_ = std::move(file);
  sink_ = nullptr;
  toFile_ = true;
  name_ = name;
  identity_ = identity;
}

void TextWriter::OpenMemory(std::string* sink, std::size_t limit) {
  Open(false);
  file_ = platform::File();
  sink_ = sink;
  sinkLimit_ = limit;
  toFile_ = false;
  name_ = "memory";
}

void TextWriter::Put(std::string_view text) {
  while (!text.empty()) {
    const void* found = std::memchr(text.data(), '\n', text.size());
    std::size_t plain =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
              : text.size();
    while (plain > 0) {
      std::size_t room = static_cast<std::size_t>(end_ - cursor_);
      if (room == 0) {
        Drain();
        continue;
      }
      std::size_t part = plain < room ? plain : room;
      std::memcpy(cursor_, text.data(), part);
      cursor_ += part;
      text.remove_prefix(part);
      plain -= part;
    }
    if (found) {
      // The line feed becomes two bytes: "a\nb" goes out as a, CR, LF, b. A CR already in the text
      // is copied as it stands.
      char* out = Reserve(2);
      out[0] = '\r';
      out[1] = '\n';
      Commit(out + 2);
      text.remove_prefix(1);
    }
  }
}

void TextWriter::Write(std::string_view text) {
  while (!text.empty()) {
    if (cursor_ == end_) Drain();
    std::size_t part = std::min(text.size(), static_cast<std::size_t>(end_ - cursor_));
    std::memcpy(cursor_, text.data(), part);
    cursor_ += part;
    text.remove_prefix(part);
  }
}

bool TextWriter::Land(int* error) {
  if (!inFlight_) return true;
  background_->Wait();
  // Cleared before the result is looked at, so a failure is reported once and a second call
  // returns true.
  inFlight_ = false;
  if (flyingWritten_) return true;
  *error = flyingError_;
  return false;
}

bool TextWriter::HandOver() {
  // The previous block is still being written from spare_, so it must land before the swap.
  Settle();
  try {
    // Both allocations come before Written: on a refusal Drain falls back to WriteBuffered, which
    // calls Written on the same block itself.
    if (!spare_) spare_ = std::make_unique_for_overwrite<char[]>(allocated_);
    if (!background_) background_ = std::make_unique<BackgroundTask>();
  } catch (const std::bad_alloc&) {
    NoteResourcesRefused();
    return false;
  }
  Written(static_cast<std::size_t>(cursor_ - buffer_.get()));
  std::swap(buffer_, spare_);
  // After the swap cursor_ still points into the filled block, now spare_, so the count is taken
  // from there.
  flyingCount_ = static_cast<std::size_t>(cursor_ - spare_.get());
  cursor_ = buffer_.get();
  end_ = cursor_ + block_;
  inFlight_ = true;
  background_->Start([this] {
    flyingWritten_ = platform::WriteAll(file_, spare_.get(), flyingCount_, &flyingError_);
  });
  return true;
}

bool TextWriter::WriteBuffered(int* error) {
  if (!Land(error)) {
    cursor_ = buffer_.get();
    return false;
  }
  std::size_t count = static_cast<std::size_t>(cursor_ - buffer_.get());
  Written(count);
  cursor_ = buffer_.get();
  if (!toFile_) {
    if (sink_ != nullptr) {
      // Subtracting the smaller value keeps the unsigned room from wrapping. With a limit of 100
      // and 90 bytes held, 10 more fit and 11 throw; with 120 held the room is 0.
      if (count > sinkLimit_ - std::min(sinkLimit_, sink_->size())) throw MemoryLimitExceeded{};
      sink_->append(buffer_.get(), count);
    }
    return true;
  }
  return platform::WriteAll(file_, buffer_.get(), count, error);
}

void TextWriter::Drain() {
  if (writeBehind_ && !ResourcesRefused() && HandOver()) return;
  int error = 0;
  if (!WriteBuffered(&error)) Fail(error);
}

void TextWriter::Fail(int error) {
  // A write in the background failed on another thread: the shortage is this one's.
  platform::NoteFailure(error);
  // With open_ cleared, a later Close, Abandon or Discard returns at once.
  open_ = false;
  failed_ = true;
  int ignored = 0;
  Land(&ignored);
  file_.Close(&ignored);
  platform::DeleteIfHolds(name_.c_str(), identity_);
  FatalError("Couldn't write to %s: %s", name_.c_str(), platform::ErrorText(error).c_str());
}

void TextWriter::Flush() {
  if (!open_) return;
  int error = 0;
  if (!WriteBuffered(&error)) Fail(error);
}

void TextWriter::Settle() {
  int error = 0;
  if (!Land(&error)) Fail(error);
}

void TextWriter::Close(bool sync) {
  if (!open_) return;
  int error = 0;
  if (!WriteBuffered(&error)) Fail(error);
  if (toFile_) {
    if (sync && !platform::SyncToDisk(file_, &error)) Fail(error);
    // A failed close counts as a failed write, since the system may report a write error only
    // then.
    if (!file_.Close(&error)) Fail(error);
  }
  open_ = false;
}

// Hands the file to the caller still open, after the last block is written and, if asked, synced.
platform::File TextWriter::Finish(bool sync) {
  assert(open_ && toFile_);
  int error = 0;
  if (!WriteBuffered(&error) || (sync && !platform::SyncToDisk(file_, &error))) Fail(error);
  open_ = false;
  return std::move(file_);
}

// Keeps what was written so far and deletes the file only if a write or the close failed. It never
// calls Fail, so a file error here does not end the run.
void TextWriter::Abandon() {
  if (!open_) return;
  open_ = false;
  int error = 0;
  bool written = WriteBuffered(&error);
  if (!toFile_) return;
  if (!file_.Close(&error)) written = false;
  if (!written) platform::DeleteIfHolds(name_.c_str(), identity_);
}

// Drops the buffered text and deletes the file; a memory sink keeps what it already received.
void TextWriter::Discard() {
  if (!open_) return;
  open_ = false;
  if (!toFile_) return;
  int ignored = 0;
  // The background write uses file_ and spare_, so it must end before the file is closed.
  Land(&ignored);
  file_.Close(&ignored);
  platform::DeleteIfHolds(name_.c_str(), identity_);
}

}  // namespace korvel
