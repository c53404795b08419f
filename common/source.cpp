#include <cstring>
#include <utility>

#include "common/common.h"

namespace korvel {

void TextSource::SetBufferSize(std::size_t bytes) {
  bufferSize_ = bytes < kMinBufferSize ? kMinBufferSize : bytes;
}

void TextSource::Allocate(std::unique_ptr<char[]>& buffer) const {
  // A word read at the end of what is held stays inside the allocation.
  buffer = std::make_unique_for_overwrite<char[]>(kKeepRoom + bufferSize_ + 16);
}

void TextSource::StopReadingAhead() {
  if (!readingAhead_) return;
  background_->Wait();
  readingAhead_ = false;
}

void TextSource::Stop() {
  StopReadingAhead();
  atEnd_ = true;
}

void TextSource::OpenMemory(const char* text) {
  StopReadingAhead();
  memory_ = text;
  begin_ = text;
  end_ = text + std::strlen(text);
  file_ = nullptr;
  atEnd_ = true;
}

void TextSource::OpenFile(platform::File& file, std::int64_t length,
                          const platform::PathInfo& identity) {
  StopReadingAhead();
  if (!buffer_ || allocated_ != bufferSize_) {
    Allocate(buffer_);
    spare_.reset();
    allocated_ = bufferSize_;
  }
  memory_ = nullptr;
  file_ = &file;
  length_ = length;
  identity_ = identity;
  read_ = 0;
  atEnd_ = false;
  begin_ = end_ = Block(buffer_);
  Block(buffer_)[0] = 0;
}

void TextSource::ReadBlock(char* into) {
  blockError_ = 0;
  blockGot_ = platform::ReadUpTo(*file_, into, allocated_, &blockError_);
}

TextSource::Fill TextSource::Refill(const char*& keep) {
  if (!HasMore()) return Fill::kEnd;
  assert(keep >= begin_ && keep <= end_);
  std::size_t kept = static_cast<std::size_t>(end_ - keep);
  assert(kept <= kKeepRoom);
  if (readingAhead_) {
    StopReadingAhead();
    std::swap(buffer_, spare_);
    if (kept > 0) std::memcpy(Block(buffer_) - kept, keep, kept);
  } else {
    if (kept > 0) std::memmove(Block(buffer_) - kept, keep, kept);
    ReadBlock(Block(buffer_));
  }
  char* block = Block(buffer_);
  keep = block - kept;
  begin_ = keep;
  std::size_t got = blockGot_;
  end_ = block + got;
  block[got] = 0;
  read_ += static_cast<std::int64_t>(got);
  if (blockError_ != 0 || read_ > length_) return Fill::kFailed;
  if (got < allocated_) {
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
  if (overlap_) {
    // A full block: the next one is read while this one is.
    if (!spare_) Allocate(spare_);
    if (!background_) background_ = std::make_unique<BackgroundTask>();
    readingAhead_ = true;
    background_->Start([this] { ReadBlock(Block(spare_)); });
  }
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

bool TextSource::Rewind() {
  StopReadingAhead();
  if (file_ == nullptr) {
    if (memory_ != nullptr) OpenMemory(memory_);
    return true;
  }
  int error = 0;
  if (!platform::SeekToStart(*file_, &error)) return false;
  read_ = 0;
  atEnd_ = false;
  begin_ = end_ = Block(buffer_);
  Block(buffer_)[0] = 0;
  return true;
}

}  // namespace korvel
