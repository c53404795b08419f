// The buffers a map is read and written through: how large they are, when they are allocated, and
// that what they carry is the same whichever buffer a file goes through.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "common/common.h"
#include "tests/support/open_map.h"
#include "tests/support/support.h"

namespace {

// The largest allocation made, and the count of those of a page or more, while `counting` is set.
std::atomic<bool> counting{false};
std::atomic<std::size_t> largest{0};
std::atomic<std::size_t> pagesOrMore{0};

void* Allocate(std::size_t bytes) {
  if (counting.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (bytes > seen && !largest.compare_exchange_weak(seen, bytes)) {
    }
    if (bytes >= 4096) pagesOrMore.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* at = std::malloc(bytes == 0 ? 1 : bytes)) return at;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t bytes) { return Allocate(bytes); }
void* operator new[](std::size_t bytes) { return Allocate(bytes); }
void operator delete(void* at) noexcept { std::free(at); }
void operator delete[](void* at) noexcept { std::free(at); }
void operator delete(void* at, std::size_t) noexcept { std::free(at); }
void operator delete[](void* at, std::size_t) noexcept { std::free(at); }
// The forms that do not throw too, or theirs (a sanitizer's) would hand out what free is given.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return Allocate(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return operator new(bytes, tag);
}
void operator delete(void* at, const std::nothrow_t&) noexcept { std::free(at); }
void operator delete[](void* at, const std::nothrow_t&) noexcept { std::free(at); }

namespace korvel {
namespace {

// What the allocations within one stretch of a test came to.
struct Allocations {
  std::size_t largest = 0;
  std::size_t pagesOrMore = 0;
};

class Counting {
 public:
  Counting() {
    largest = 0;
    pagesOrMore = 0;
    counting = true;
  }
  ~Counting() { counting = false; }
  Allocations Seen() const { return {largest.load(), pagesOrMore.load()}; }
};

// Some lines of text, `bytes` long.
std::string Text(std::size_t bytes, char fill) {
  std::string text;
  for (int line = 0; text.size() < bytes; ++line) {
    text += std::string(static_cast<std::size_t>(line % 97), fill) + std::to_string(line) + "\n";
  }
  text.resize(bytes);
  return text;
}

// `in` read through `source` from its start and written through `writer` to `out` as it stands.
void Copy(const std::string& in, const std::string& out, TextSource& source, TextWriter& writer) {
  test::OpenMap map = test::OpenForReading(in);
  source.OpenFile(map.file, map.length, map.identity);
  int error = 0;
  platform::File file = platform::CreateExclusive(out.c_str(), &error);
  ASSERT_TRUE(file.IsOpen()) << out;
  platform::PathInfo identity;
  ASSERT_TRUE(platform::Describe(file, &identity, &error));
  writer.OpenFile(std::move(file), out.c_str(), identity);
  for (;;) {
    writer.Write(
        std::string_view(source.Begin(), static_cast<std::size_t>(source.End() - source.Begin())));
    const char* keep = source.End();
    const TextSource::Fill fill = source.Refill(keep);
    ASSERT_NE(fill, TextSource::Fill::kFailed);
    if (fill == TextSource::Fill::kEnd) break;
  }
  writer.Close(false);
}

// A map read and written on one thread takes its buffers once, each small enough to come from
// the allocator's own heap rather than a fresh mapping whose every page faults on first touch,
// and the next map reuses them.
TEST(Buffers, AMapReadAndWrittenInLineTakesSmallBuffersOnceAndReusesThem) {
  test::ScratchDir dir;
  const std::string map = Text(std::size_t{1} << 20, 'a');
  test::WriteFile(dir / "a.map", map);
  test::WriteFile(dir / "b.map", Text(3 * TextSource::kInlineBufferSize + 17, 'b'));
  TextSource source;
  TextWriter writer;
  source.SetOverlap(false);
  writer.SetOverlap(false);
  // Well below the 128 KiB from which the allocator maps memory afresh.
  constexpr std::size_t kSmall = std::size_t{64} << 10;
  {
    const Counting counting;
    writer.HoldBuffer();
    source.HoldBuffer();
    ASSERT_NO_FATAL_FAILURE(Copy(dir / "a.map", dir / "a.out", source, writer));
    EXPECT_LE(counting.Seen().largest, kSmall);
    EXPECT_GE(counting.Seen().largest, TextWriter::kInlineBufferSize);
  }
  EXPECT_TRUE(test::ReadFile(dir / "a.out") == map);
  {
    const Counting counting;
    ASSERT_NO_FATAL_FAILURE(Copy(dir / "b.map", dir / "b.out", source, writer));
    EXPECT_EQ(counting.Seen().pagesOrMore, 0u);
  }
  EXPECT_TRUE(test::ReadFile(dir / "b.out") == test::ReadFile(dir / "b.map"));
}

// A map read ahead and written behind takes the large buffers at its turn; a map read in-line
// after it goes through the first part of the same buffers, whatever its length against them.
TEST(Buffers, AMapReadInLineAfterOneReadAheadReusesItsBuffersAndKeepsEveryByte) {
  test::ScratchDir dir;
  test::WriteFile(dir / "big.map", Text(3 * TextSource::kBufferSize + 5, 'x'));
  TextSource source;
  TextWriter writer;
  source.HoldBuffer();
  writer.HoldBuffer();
  {
    const Counting counting;
    ASSERT_NO_FATAL_FAILURE(Copy(dir / "big.map", dir / "big.out", source, writer));
    EXPECT_GE(counting.Seen().largest, TextWriter::kBufferSize);
  }
  EXPECT_TRUE(test::ReadFile(dir / "big.out") == test::ReadFile(dir / "big.map"));
  source.SetOverlap(false);
  writer.SetOverlap(false);
  const std::size_t block = TextSource::kInlineBufferSize;
  int i = 0;
  for (std::size_t length : {std::size_t{0}, block - 1, block, block + 1, 2 * block, 3 * block + 17,
                             TextSource::kBufferSize + 1}) {
    SCOPED_TRACE(length);
    const std::string name = dir / ("m" + std::to_string(i++));
    const std::string text = Text(length, 'm');
    test::WriteFile(name + ".map", text);
    {
      const Counting counting;
      ASSERT_NO_FATAL_FAILURE(Copy(name + ".map", name + ".out", source, writer));
      EXPECT_EQ(counting.Seen().pagesOrMore, 0u);
    }
    EXPECT_TRUE(test::ReadFile(name + ".out") == text);
  }
}

}  // namespace
}  // namespace korvel
