#include <cstring>

#include "common/common.h"

namespace korvel {

void TextSource::SetBufferSize(std::size_t bytes) {
  bufferSize_ = bytes < kMinBufferSize ? kMinBufferSize : bytes;
}

void TextSource::OpenMemory(const char* text) {
  memory_ = text;
  begin_ = text;
  end_ = text + std::strlen(text);
  file_ = nullptr;
  atEnd_ = true;
}

void TextSource::OpenFile(platform::File& file, std::int64_t length,
                          const platform::PathInfo& identity) {
  if (!buffer_ || allocated_ != bufferSize_) {
    // A word read at the end of what is held stays inside the allocation.
    buffer_ = std::make_unique_for_overwrite<char[]>(bufferSize_ + 16);
    allocated_ = bufferSize_;
  }
  memory_ = nullptr;
  file_ = &file;
  length_ = length;
  identity_ = identity;
  read_ = 0;
  atEnd_ = false;
  begin_ = end_ = buffer_.get();
  buffer_[0] = 0;
}

TextSource::Fill TextSource::Refill(const char*& keep) {
  if (!HasMore()) return Fill::kEnd;
  assert(keep >= begin_ && keep <= end_);
  std::size_t kept = static_cast<std::size_t>(end_ - keep);
  assert(kept <= kMinBufferSize / 2);
  char* buffer = buffer_.get();
  if (kept > 0 && keep != buffer) std::memmove(buffer, keep, kept);
  keep = buffer;
  begin_ = buffer;
  std::size_t room = allocated_ - kept;
  int error = 0;
  std::size_t got = platform::ReadUpTo(*file_, buffer + kept, room, &error);
  end_ = buffer + kept + got;
  buffer[kept + got] = 0;
  read_ += static_cast<std::int64_t>(got);
  if (error != 0 || read_ > length_) return Fill::kFailed;
  if (got < room) {
    // The end of the file: it must be as long as it was, and unchanged since it was opened.
    atEnd_ = true;
    platform::PathInfo now;
    if (read_ != length_ || !platform::Describe(*file_, &now, &error) ||
        !now.Unchanged(identity_)) {
      return Fill::kFailed;
    }
  }
  return got > 0 ? Fill::kMore : Fill::kEnd;
}

TextSource::Fill TextSource::Finish() {
  if (!HasMore()) return Fill::kEnd;
  // The rest of a text ended early is not read (it may be huge), but the file must still be the
  // one opened, as long as it was.
  platform::PathInfo now;
  int error = 0;
  if (!platform::Describe(*file_, &now, &error) || !now.Unchanged(identity_)) return Fill::kFailed;
  return Fill::kEnd;
}

bool TextSource::Rewind() {
  if (file_ == nullptr) {
    if (memory_ != nullptr) OpenMemory(memory_);
    return true;
  }
  int error = 0;
  if (!platform::SeekToStart(*file_, &error)) return false;
  read_ = 0;
  atEnd_ = false;
  begin_ = end_ = buffer_.get();
  buffer_[0] = 0;
  return true;
}

}  // namespace korvel
