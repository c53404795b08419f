#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "common/common.h"
#include "common/lean.h"

namespace korvel {

void TextSource::SetBufferSize(std::size_t bytes) {
  bufferSize_ = bytes < kMinBufferSize ? kMinBufferSize : bytes;
}

std::unique_ptr<char[]> TextSource::NewBuffer(std::size_t block) {
  // A word read at the end of what is held stays inside the allocation.
  return std::make_unique_for_overwrite<char[]>(kKeepRoom + block + 16);
}

void TextSource::HoldBuffer() {
  StopReadingAhead();
  // The buffers of a file read ahead serve a file read in-line too, unless the run is lean.
  const std::size_t inlineSize = InlineSize();
  if (slots_[0].buffer &&
      (allocated_ == inlineSize || (allocated_ == bufferSize_ && !ResourcesRefused()))) {
    return;
  }
  for (Slot& slot : slots_) slot.buffer.reset();
  slots_[0].buffer = NewBuffer(inlineSize);
  allocated_ = inlineSize;
}

bool TextSource::HoldAheadBuffers() {
  if (allocated_ == bufferSize_) return true;
  std::unique_ptr<char[]> first;
  try {
    first = NewBuffer(bufferSize_);
  } catch (const std::bad_alloc&) {
    // The in-line buffer reads the same text.
    NoteResourcesRefused();
    return false;
  }
  for (Slot& slot : slots_) slot.buffer.reset();
  slots_[0].buffer = std::move(first);
  allocated_ = bufferSize_;
  return true;
}

void TextSource::StopReadingAhead() {
  for (; ahead_ > 0; --ahead_) {
    Slot& slot = slots_[(current_ + ahead_) % kSlots];
    slot.task->Wait();
  }
}

void TextSource::Stop() {
  StopReadingAhead();
  atEnd_ = true;
}

namespace {

constexpr std::size_t kProbeSize = std::size_t{64} << 10;

void CarriageReturnsToLineFeeds(char* begin, std::size_t count) {
  for (char* at = begin; (at = static_cast<char*>(std::memchr(at, '\r', count - (at - begin))));) {
    *at++ = '\n';
  }
}

bool StartsWithMark(const char* text, std::size_t length) {
  const std::string_view mark = TextSource::kByteOrderMark;
  return length >= mark.size() && std::memcmp(text, mark.data(), mark.size()) == 0;
}

}  // namespace

void TextSource::OpenMemory(const char* text) {
  StopReadingAhead();
  memory_ = text;
  std::size_t length = std::strlen(text);
  loneCr_ = std::memchr(text, '\n', length) == nullptr && std::memchr(text, '\r', length);
  if (loneCr_) {
    translated_.assign(text, length);
    CarriageReturnsToLineFeeds(translated_.data(), length);
    text = translated_.c_str();
  }
  markSkipped_ = StartsWithMark(text, length);
  begin_ = markSkipped_ ? text + kByteOrderMark.size() : text;
  end_ = text + length;
  blockBegin_ = begin_;
  preparedSlot_ = -1;
  file_ = nullptr;
  atEnd_ = true;
}

void TextSource::Restart() {
  whole_ = {};
  read_ = 0;
  nextOffset_ = 0;
  atEnd_ = false;
  current_ = 0;
  begin_ = end_ = blockBegin_ = Block(slots_[0]);
  Block(slots_[0])[0] = 0;
  preparedSlot_ = -1;
  loneCr_ = markSkipped_ = false;
}

bool TextSource::LineFeedAfter(std::int64_t offset, bool* carriageReturn) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kProbeSize);
  for (;;) {
    int error = 0;
    const std::size_t got = platform::ReadAt(*file_, offset, buffer.get(), kProbeSize, &error);
    const std::size_t text = strnlen(buffer.get(), got);
    if (std::memchr(buffer.get(), '\n', text)) return true;
    if (std::memchr(buffer.get(), '\r', text)) *carriageReturn = true;
    // A read that fails here fails again when the conversion reaches it.
    if (text < kProbeSize || error != 0) return false;
    offset += static_cast<std::int64_t>(got);
  }
}

void TextSource::FirstBlock(char* block, std::size_t got) {
  // Most maps have a line feed in their first line.
  const char* lineFeed = static_cast<const char*>(std::memchr(block, '\n', got));
  const std::size_t text = lineFeed ? static_cast<std::size_t>(lineFeed - block) : got;
  if (std::memchr(block, 0, text) == nullptr) {
    if (lineFeed == nullptr) {
      bool carriageReturn = std::memchr(block, '\r', got) != nullptr;
      loneCr_ = (got < block_ || !LineFeedAfter(static_cast<std::int64_t>(got), &carriageReturn)) &&
                carriageReturn;
    }
  } else {
    // The text ends within the first line.
    loneCr_ = std::memchr(block, '\r', std::strlen(block)) != nullptr;
  }
  if (loneCr_) CarriageReturnsToLineFeeds(block, got);
  markSkipped_ = StartsWithMark(block, got);
}

void TextSource::OpenFile(platform::File& file, std::int64_t length,
                          const platform::PathInfo& identity, std::string_view whole) {
  StopReadingAhead();
  // Lean, one buffer is all a file is read through.
  if (ResourcesRefused()) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      slots_[i].task.reset();
      if (i > 0) slots_[i].buffer.reset();
    }
  }
  HoldBuffer();
  readAhead_ = overlap_ && !ResourcesRefused() && HoldAheadBuffers();
  block_ = readAhead_ ? allocated_ : InlineSize();
  memory_ = nullptr;
  file_ = &file;
  length_ = length;
  identity_ = identity;
  Restart();
  if (!readAhead_ && length > 0 && whole.size() == static_cast<std::size_t>(length) &&
      whole.size() <= block_) {
    whole_ = whole;
  }
}

void TextSource::ReadBlock(Slot& slot, bool prepare, std::size_t count) {
  assert(count <= block_);
  slot.error = 0;
  char* block = Block(slot);
  slot.got = platform::ReadAt(*file_, slot.offset, block, count, &slot.error);
  block[slot.got] = 0;
  if (loneCr_) CarriageReturnsToLineFeeds(block, slot.got);
  slot.prepared = false;
  if (!prepare || slot.error != 0) return;
  try {
    preparer_(static_cast<std::size_t>(&slot - slots_.data()), block, block + slot.got);
    slot.prepared = true;
  } catch (...) {
    // Out of memory, most likely: the block is read as if it had not been prepared.
  }
}

void TextSource::ReadAhead() {
  // Blocks are read up to the one that begins at the file's length, which shows whether it grew.
  while (ahead_ + 1 < kSlots && nextOffset_ <= length_ && !ResourcesRefused()) {
    const std::size_t index = (current_ + ahead_ + 1) % kSlots;
    Slot& slot = slots_[index];
    // Everything the block needs is allocated here, so that the thread reading it allocates
    // nothing (a thread's first allocation takes room of its own from the system).
    try {
      if (!slot.buffer) slot.buffer = NewBuffer(allocated_);
      if (!slot.task) slot.task = std::make_unique<BackgroundTask>();
      if (reserver_) reserver_(index, block_);
    } catch (const std::bad_alloc&) {
      // The blocks in hand are read on; the rest of the text one block at a time.
      NoteResourcesRefused();
      return;
    }
    slot.offset = nextOffset_;
    nextOffset_ += static_cast<std::int64_t>(block_);
    ++ahead_;
    slot.task->Start([this, &slot] { ReadBlock(slot, static_cast<bool>(preparer_), block_); });
  }
}

TextSource::Fill TextSource::Refill(const char*& keep) {
  if (!HasMore()) return Fill::kEnd;
  assert(keep >= begin_ && keep <= end_);
  std::size_t kept = static_cast<std::size_t>(end_ - keep);
  assert(kept <= kKeepRoom);
  if (ahead_ > 0) {
    const std::size_t next = (current_ + 1) % kSlots;
    Slot& slot = slots_[next];
    slot.task->Wait();
    --ahead_;
    if (kept > 0) std::memcpy(Block(slot) - kept, keep, kept);
    current_ = next;
  } else {
    Slot& slot = slots_[current_];
    if (kept > 0) std::memmove(Block(slot) - kept, keep, kept);
    slot.offset = read_;
    if (!whole_.empty()) {
      // The bytes read already are the file's first block, and all of it.
      std::memcpy(Block(slot), whole_.data(), whole_.size());
      Block(slot)[whole_.size()] = 0;
      slot.got = whole_.size();
      slot.error = 0;
      slot.prepared = false;
      whole_ = {};
    } else {
      // No more than the bytes left: a read past them would only find the end. A file grown since
      // it was opened no longer has its length, which the look at its end tells.
      const std::int64_t left = std::max<std::int64_t>(length_ - read_, 0);
      ReadBlock(slot, false,
                static_cast<std::size_t>(
                    std::min<std::int64_t>(left, static_cast<std::int64_t>(block_))));
    }
    nextOffset_ = read_ + static_cast<std::int64_t>(block_);
  }
  const Slot& slot = slots_[current_];
  char* block = Block(slot);
  keep = block - kept;
  begin_ = keep;
  blockBegin_ = block;
  preparedSlot_ = slot.prepared ? static_cast<int>(current_) : -1;
  std::size_t got = slot.got;
  end_ = block + got;
  if (read_ == 0 && slot.error == 0) {
    FirstBlock(block, got);
    if (markSkipped_) keep = begin_ = block + kByteOrderMark.size();
  }
  read_ += static_cast<std::int64_t>(got);
  if (slot.error != 0 || read_ > length_) return Fill::kFailed;
  if (got < block_) {
    // The end of the file: it must be as long as it was, and unchanged since it was opened.
    atEnd_ = true;
    platform::PathInfo now;
    int error = 0;
    if (read_ != length_ || !platform::Describe(*file_, &now, &error) ||
        !now.Unchanged(identity_)) {
      return Fill::kFailed;
    }
    return got > 0 ? Fill::kMore : Fill::kEnd;
  }
  // A full block: the next ones are read while this one is.
  if (readAhead_) ReadAhead();
  return Fill::kMore;
}

TextSource::Fill TextSource::Finish() {
  if (!HasMore()) return Fill::kEnd;
  // The rest of a text ended early is not read (it may be huge), but the file must still be the
  // one opened, as long as it was.
  StopReadingAhead();
  platform::PathInfo now;
  int error = 0;
  if (!platform::Describe(*file_, &now, &error) || !now.Unchanged(identity_)) return Fill::kFailed;
  return Fill::kEnd;
}

TextSource::Fill TextSource::AfterText(const char* at, std::int64_t* nulAt) {
  *nulAt = -1;
  if (file_ == nullptr || at >= end_) return Fill::kEnd;
  assert(at >= begin_ && *at == 0);
  const std::int64_t offset = read_ - static_cast<std::int64_t>(end_ - at);
  StopReadingAhead();
  const Fill after = AfterNul(*file_, length_, offset);
  if (after == Fill::kMore) *nulAt = offset;
  return after == Fill::kFailed ? Fill::kFailed : Fill::kEnd;
}

TextSource::Fill TextSource::AfterNul(platform::File& file, std::int64_t length, std::int64_t nul) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kProbeSize);
  for (std::int64_t from = nul + 1; from < length;) {
    // The holes of a sparse file read as NUL bytes, and need not be read.
    from = platform::NextDataAt(file, from);
    if (from < 0 || from >= length) break;
    int error = 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(length - from, kProbeSize));
    const std::size_t got = platform::ReadAt(file, from, buffer.get(), want, &error);
    if (error != 0 || got == 0) return Fill::kFailed;
    for (std::size_t i = 0; i < got; ++i) {
      if (buffer[i] != 0) return Fill::kMore;
    }
    from += static_cast<std::int64_t>(got);
  }
  return Fill::kEnd;
}

bool TextSource::Rewind() {
  StopReadingAhead();
  if (file_ == nullptr) {
    if (memory_ != nullptr) OpenMemory(memory_);
    return true;
  }
  Restart();
  return true;
}

}  // namespace korvel
