#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_set>

#include "common/common.h"
#include "tests/support/fatal.h"
#include "tests/support/open_map.h"
#include "tests/support/support.h"
#include "tool/walk.h"

namespace korvel {
namespace {

using test::FatalMessage;
using test::OpenMap;

std::string StemOf(std::string name) {
  RemoveExtension(name.data());
  return name.c_str();
}

TEST(RemoveExtension, CutsTheLastExtensionOnly) {
  const struct {
    const char* name;
    const char* stem;
  } cases[] = {
      {"maps/e1.map", "maps/e1"},
      {"e1.map", "e1"},
      {"a.b.c", "a.b"},
      {"e1", "e1"},
      {"e1.", "e1"},
      {"a..", "a."},
      {".map", ".map"},  // a dot in the first place is never cut
      {".", "."},
      {"..", "."},
      {"a", "a"},
      {"", ""},
      {"/a.b", "/a"},
      {"/.b", "/"},
      {"a/.b", "a/"},
      {"x/.", "x/"},
      {"./x", "./x"},
      {"../x", "../x"},
      {"dir.d/file", "dir.d/file"},
      {"dir.d/", "dir"},  // a trailing "/" does not decide
      {"dir/", "dir/"},
      {"a./", "a"},
      {"a//", "a//"},
      {"a.d\\e", "a"},  // a backslash is an ordinary character
      {"dir\\file.map", "dir\\file"},
  };
  for (const auto& c : cases) EXPECT_EQ(StemOf(c.name), c.stem) << c.name;
}

// Windows names end their last part at a backslash and at a drive's ":" as well; the same names
// with POSIX's separators, where both are ordinary characters.
TEST(RemoveExtension, WindowsAlsoStopsAtABackslashAndADrive) {
  const struct {
    const char* name;
    const char* posixStem;
    const char* windowsStem;
  } cases[] = {
      {"maps\\v1.2\\start", "maps\\v1", "maps\\v1.2\\start"},
      {"..\\start", ".", "..\\start"},
      {"maps\\e1m1.map", "maps\\e1m1", "maps\\e1m1"},
      {"C:\\v1.2\\start", "C:\\v1", "C:\\v1.2\\start"},
      {"Z:a.map", "Z:a", "Z:a"},
      {"Z:start", "Z:start", "Z:start"},
      {"v1.2:start", "v1", "v1.2:start"},
      {"Z:.map", "Z:", "Z:"},
      {"\\.b", "\\", "\\"},
      {"dir.d\\", "dir", "dir"},  // a trailing separator does not decide
      {"a.b\\c.d", "a.b\\c", "a.b\\c"},
      {"v1.2/start", "v1.2/start", "v1.2/start"},
      {"v1.2\\x/start", "v1.2\\x/start", "v1.2\\x/start"},
      {"a.map", "a", "a"},
  };
  for (const auto& c : cases) {
    std::string posix = c.name;
    RemoveExtension(posix.data(), "/");
    EXPECT_EQ(posix.c_str(), std::string(c.posixStem)) << c.name;
    std::string windows = c.name;
    RemoveExtension(windows.data(), "/\\:");
    EXPECT_EQ(windows.c_str(), std::string(c.windowsStem)) << c.name;
    // This build's own rule is POSIX's.
    EXPECT_EQ(StemOf(c.name), c.posixStem) << c.name;
  }
}

// Every byte of a file, read through the source's buffer as a reader takes it: up to the end of
// what is held, then a refill keeping nothing.
std::string ReadThrough(TextSource& source) {
  std::string got;
  for (;;) {
    got.append(source.Begin(), source.End());
    const char* keep = source.End();
    if (source.Refill(keep) != TextSource::Fill::kMore) return got;
  }
}

// A source on `map` through the smallest buffer, with its first part read.
void StartReading(OpenMap& map, TextSource& source) {
  source.SetBufferSize(TextSource::kMinBufferSize);
  source.OpenFile(map.file, map.length, map.identity);
  const char* keep = source.End();
  ASSERT_EQ(source.Refill(keep), TextSource::Fill::kMore);
}

TEST(TextSource, ReadsEveryByteThroughItsBufferAndEndsWithANul) {
  test::ScratchDir dir;
  const std::string bytes[] = {
      "",
      std::string("a\0b\r\n\xff", 6),
      std::string(TextSource::kMinBufferSize - 1, 'q'),
      std::string(TextSource::kMinBufferSize, 'q'),
      std::string(3 * TextSource::kMinBufferSize + 17, 'q'),
  };
  for (const std::string& content : bytes) {
    test::WriteFile(dir / "f.map", content);
    OpenMap map = test::OpenForReading(dir / "f.map");
    TextSource source;
    source.SetBufferSize(TextSource::kMinBufferSize);
    source.OpenFile(map.file, map.length, map.identity);
    EXPECT_TRUE(ReadThrough(source) == content);
    EXPECT_EQ(*source.End(), 0);
    EXPECT_FALSE(source.HasMore());
    EXPECT_EQ(source.Finish(), TextSource::Fill::kEnd);
    // A second reading from the start gives the same bytes.
    ASSERT_TRUE(source.Rewind());
    EXPECT_TRUE(ReadThrough(source) == content);
  }
}

// What the source tells of a text: a byte-order mark at its start is not handed out, a text
// without a single line feed has its carriage returns handed out as line feeds in every block,
// and one line feed anywhere, even past the first block, keeps them as they are.
TEST(TextSource, HandsOutTheTextPastItsMarkAndWithItsLineEnds) {
  test::ScratchDir dir;
  const std::size_t block = TextSource::kMinBufferSize;
  std::string lines;
  while (lines.size() < 3 * block + 17) lines += "{ \"k\" \"v\" }\r";
  std::string asLineFeeds = lines;
  std::replace(asLineFeeds.begin(), asLineFeeds.end(), '\r', '\n');
  const std::string mark = "\xEF\xBB\xBF";
  const struct {
    std::string bytes, handedOut;
    bool loneCr, marked;
  } cases[] = {
      {lines, asLineFeeds, true, false},
      {mark + lines, asLineFeeds, true, true},
      {lines + "\n", lines + "\n", false, false},
      {mark + "a\r\nb", "a\r\nb", false, true},
      {"a" + mark, "a" + mark, false, false},
      {mark.substr(0, 2), mark.substr(0, 2), false, false},
  };
  for (const auto& c : cases) {
    test::WriteFile(dir / "f.map", c.bytes);
    OpenMap map = test::OpenForReading(dir / "f.map");
    TextSource source;
    source.SetBufferSize(block);
    source.OpenFile(map.file, map.length, map.identity);
    const char* keep = source.End();
    source.Refill(keep);
    EXPECT_EQ(source.LoneCarriageReturns(), c.loneCr) << c.bytes.substr(0, 20);
    EXPECT_EQ(source.TakeSkippedMark(), c.marked) << c.bytes.substr(0, 20);
    EXPECT_FALSE(source.TakeSkippedMark());
    EXPECT_TRUE(ReadThrough(source) == c.handedOut) << c.bytes.substr(0, 20);
  }
}

// After a text that ends at a NUL byte, whether anything but NUL bytes follows, the holes of a
// sparse file included.
TEST(TextSource, TellsWhatFollowsTheNulThatEndsATextWithoutLosingIt) {
  test::ScratchDir dir;
  const std::string text = "{\n}\n";
  const struct {
    std::string bytes;
    off_t sparseTo;    // the file is made this long with a hole, when above 0
    std::string tail;  // written after the hole
    TextSource::Fill after;
  } cases[] = {
      {text, 0, "", TextSource::Fill::kEnd},
      {text + std::string(3, '\0'), 0, "", TextSource::Fill::kEnd},
      {text + std::string("\0\0x", 3), 0, "", TextSource::Fill::kMore},
      {text + std::string(1, '\0'), off_t{1} << 24, "", TextSource::Fill::kEnd},
      {text + std::string(1, '\0'), off_t{1} << 24, "x", TextSource::Fill::kMore},
  };
  for (const auto& c : cases) {
    test::WriteFile(dir / "f.map", c.bytes);
    if (c.sparseTo > 0) {
      ASSERT_EQ(::truncate((dir / "f.map").c_str(), c.sparseTo), 0);
      if (!c.tail.empty()) {
        FILE* file = std::fopen((dir / "f.map").c_str(), "ab");
        ASSERT_NE(file, nullptr);
        std::fputs(c.tail.c_str(), file);
        std::fclose(file);
      }
    }
    OpenMap map = test::OpenForReading(dir / "f.map");
    EXPECT_EQ(TextSource::AfterNul(map.file, map.length, static_cast<std::int64_t>(text.size())),
              c.after)
        << c.bytes.size() << " bytes, " << c.sparseTo;
    TextSource source;
    StartReading(map, source);
    std::int64_t nulAt = 0;
    const char* end = source.Begin() + text.size();
    if (c.bytes.size() == text.size()) {
      // The text ends with the file: nothing follows, and nothing is read.
      EXPECT_EQ(source.AfterText(source.End(), &nulAt), TextSource::Fill::kEnd);
      EXPECT_EQ(nulAt, -1);
      continue;
    }
    EXPECT_EQ(source.AfterText(end, &nulAt), TextSource::Fill::kEnd);
    EXPECT_EQ(nulAt, c.after == TextSource::Fill::kMore ? std::int64_t(text.size()) : -1);
  }
}

TEST(TextSource, RefillKeepsTheBytesAskedFor) {
  test::ScratchDir dir;
  std::string content;
  for (int i = 0; content.size() < 5 * TextSource::kMinBufferSize; ++i) {
    content += std::to_string(i) + " ";
  }
  test::WriteFile(dir / "f.map", content);
  OpenMap map = test::OpenForReading(dir / "f.map");
  TextSource source;
  source.SetBufferSize(TextSource::kMinBufferSize);
  source.OpenFile(map.file, map.length, map.identity);
  std::string got;
  std::size_t keepBack = 0;
  for (;;) {
    // Give up all but the last few bytes held, as a reader does that needs to look ahead.
    const char* keep =
        source.End() - std::min<std::size_t>(keepBack, source.End() - source.Begin());
    got.append(source.Begin(), keep);
    if (source.Refill(keep) != TextSource::Fill::kMore) {
      got.append(keep, source.End());
      break;
    }
    EXPECT_EQ(keep, source.Begin());
    keepBack = (keepBack * 7 + 13) % (TextSource::kMinBufferSize / 2);
  }
  EXPECT_TRUE(got == content);
}

// A file that is not what was opened, unchanged, fails the reading where it shows.
TEST(TextSource, AFileThatChangesWhileItIsReadFails) {
  test::ScratchDir dir;
  const std::string content(3 * TextSource::kMinBufferSize, 'x');
  const struct {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"cut short", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 100), 0); }},
      {"grown", [&](const std::string& path) { test::WriteFile(path, content + "more"); }},
      {"rewritten at its length",
       [&](const std::string& path) {
         std::string other(content.size(), 'y');
         test::WriteFile(path, other);
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(dir / "f.map", content);
    OpenMap map = test::OpenForReading(dir / "f.map");
    TextSource source;
    ASSERT_NO_FATAL_FAILURE(StartReading(map, source));
    c.change(dir / "f.map");
    TextSource::Fill fill = TextSource::Fill::kMore;
    while (fill == TextSource::Fill::kMore) {
      const char* keep = source.End();
      fill = source.Refill(keep);
    }
    EXPECT_EQ(fill, TextSource::Fill::kFailed);
  }
  // A text ended early is still held to its file: nothing past the end is read to tell.
  test::WriteFile(dir / "f.map", content);
  OpenMap map = test::OpenForReading(dir / "f.map");
  TextSource source;
  ASSERT_NO_FATAL_FAILURE(StartReading(map, source));
  EXPECT_EQ(source.Finish(), TextSource::Fill::kEnd);
  ASSERT_EQ(::truncate((dir / "f.map").c_str(), 100), 0);
  EXPECT_EQ(source.Finish(), TextSource::Fill::kFailed);
}

// A file whose bytes a look read whole is read from them; its end is still held to the file
// opened, unchanged.
TEST(TextSource, AFileReadWholeAlreadyIsStillHeldToItsEnd) {
  test::ScratchDir dir;
  const std::string content = "{\n\"classname\" \"worldspawn\"\n}\n";
  const struct {
    const char* what;
    std::function<void(const std::string&)> change;
    TextSource::Fill fill;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, TextSource::Fill::kMore},
      {"grown", [&](const std::string& path) { test::WriteFile(path, content + "more"); },
       TextSource::Fill::kFailed},
      {"rewritten at its length",
       [&](const std::string& path) {
         test::WriteFile(path, std::string(content.size(), 'y'));
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       TextSource::Fill::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(dir / "f.map", content);
    OpenMap map = test::OpenForReading(dir / "f.map");
    TextSource source;
    source.OpenFile(map.file, map.length, map.identity, content);
    c.change(dir / "f.map");
    const char* keep = source.End();
    EXPECT_EQ(source.Refill(keep), c.fill);
    if (c.fill == TextSource::Fill::kMore) {
      EXPECT_EQ(std::string(source.Begin(), source.End()), content);
      EXPECT_EQ(source.Refill(keep = source.End()), TextSource::Fill::kEnd);
    }
  }
}

// The look after a directory's sync is made in the directory synced: once another directory has
// taken the name of the one held open since the last sync, a file at that name is not on the
// disk for that sync, until a sync of the new directory.
TEST(SyncDirectoryHolding, LooksInTheDirectorySynced) {
  test::ScratchDir dir;
  using platform::SyncedHolds;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  test::WriteFile(dir / "d/a.map", "{\n}\n");
  ASSERT_TRUE(platform::SyncDirectoryOf((dir / "d/a.map").c_str()));
  ASSERT_EQ(std::rename((dir / "d").c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  test::WriteFile(dir / "d/a.old", "{\n}\n");
  platform::PathInfo backup;
  int error = 0;
  ASSERT_TRUE(platform::LookAt((dir / "d/a.old").c_str(), &backup, &error));
  EXPECT_EQ(platform::SyncDirectoryHolding((dir / "d/a.old").c_str(), backup),
            SyncedHolds::kNotHeld);
  // A sync that looks at the directory's name takes the new one, which holds it.
  ASSERT_TRUE(platform::SyncDirectoryOf((dir / "d/a.map").c_str()));
  EXPECT_EQ(platform::SyncDirectoryHolding((dir / "d/a.old").c_str(), backup), SyncedHolds::kHolds);
  test::WriteFile(dir / "d/a.old", "{\n}\n// changed\n");
  EXPECT_EQ(platform::SyncDirectoryHolding((dir / "d/a.old").c_str(), backup),
            SyncedHolds::kNotHeld);
  EXPECT_EQ(platform::SyncDirectoryHolding((dir / "gone/a.old").c_str(), backup),
            SyncedHolds::kSyncFailed);
}

TEST(OpenInputFile, FailuresAreFatalAndChangeNothing) {
  test::ScratchDir dir;
  ASSERT_EQ(::mkdir((dir / "d.map").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "p.map").c_str(), 0644), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir / "none.map", "Error opening " + (dir / "none.map") + ": No such file or directory"},
      {dir / "none/x.map", "Error opening " + (dir / "none/x.map") + ": No such file or directory"},
      {dir / "d.map", dir / "d.map is not a regular file"},
      {dir / "p.map", dir / "p.map is not a regular file"},  // looked at, never opened: no hang
  };
  auto before = test::Snapshot(dir.path());
  for (const auto& c : cases) {
    EXPECT_EQ(FatalMessage([&] { OpenInputFile(c.path.c_str()); }), c.message);
  }
  EXPECT_EQ(test::Snapshot(dir.path()), before);
}

TEST(ReadAt, ReadsFromItsOffsetUpToTheFileLength) {
  test::ScratchDir dir;
  test::WriteFile(dir / "f", "0123456789");
  platform::File file = OpenInputFile((dir / "f").c_str());
  char buffer[16] = {};
  int error = 0;
  ASSERT_EQ(platform::ReadAt(file, 3, buffer + 3, 16, &error), 7u);
  EXPECT_EQ(FileLength(file), 10);
  ASSERT_EQ(platform::ReadAt(file, 0, buffer, 3, &error), 3u);
  EXPECT_STREQ(buffer, "0123456789");
  EXPECT_EQ(platform::ReadAt(file, 10, buffer, 16, &error), 0u);
  EXPECT_EQ(platform::ReadAt(file, 1 << 20, buffer, 16, &error), 0u);
  EXPECT_EQ(error, 0);
}

TEST(FatalError, FormatsLikePrintf) {
  EXPECT_EQ(
      FatalMessage([] { FatalError("%s has %5i or %d%%: %zu", "map", 42, -7, std::size_t{3}); }),
      "map has    42 or -7%: 3");
  EXPECT_EQ(FatalMessage([] { FatalError("two\nlines\n"); }), "two\nlines\n");
}

// The writer turns every line feed into CR LF and keeps every other byte, wherever the line feeds
// fall against the edges of its buffer.
TEST(TextWriter, ExpandsLineFeedsAcrossTheBuffer) {
  std::string expected;
  std::string sink;
  TextWriter writer;
  writer.OpenMemory(&sink);
  auto put = [&](std::string_view text) {
    writer.Put(text);
    expected += test::Crlf(text);
  };
  put(std::string(TextWriter::kBufferSize - 1, 'a'));
  put("\n");  // the CR fits, the LF does not
  put(std::string(TextWriter::kBufferSize - 3, 'b'));
  put("\n\n");
  put(std::string("\0\r\r\n", 4));
  for (int i = 0; i < 50000; ++i) put(std::string(static_cast<std::size_t>(i % 97), 'c') + "\n");
  char* out = writer.Reserve(TextWriter::kMaxReserve);
  for (std::size_t i = 0; i < TextWriter::kMaxReserve; ++i)
    out[i] = static_cast<char>('0' + i % 10);
  writer.Commit(out + TextWriter::kMaxReserve);
  for (std::size_t i = 0; i < TextWriter::kMaxReserve; ++i)
    expected += static_cast<char>('0' + i % 10);
  put("end\n");
  writer.Close(false);
  ASSERT_EQ(sink.size(), expected.size());
  EXPECT_TRUE(sink == expected);
  EXPECT_FALSE(writer.IsOpen());
}

TEST(TextWriter, WritesFilesWholeAndOnAbandon) {
  test::ScratchDir dir;
  const std::string big = std::string(TextWriter::kBufferSize + 5, 'x') + "\n";
  const std::string bigCrlf = std::string(TextWriter::kBufferSize + 5, 'x') + "\r\n";
  for (bool abandon : {false, true}) {
    const std::string name = dir / (abandon ? "abandoned" : "closed");
    int error = 0;
    platform::File file = platform::CreateExclusive(name.c_str(), &error);
    ASSERT_TRUE(file.IsOpen());
    platform::PathInfo identity;
    ASSERT_TRUE(platform::Describe(file, &identity, &error));
    TextWriter writer;
    writer.OpenFile(std::move(file), name.c_str(), identity);
    writer.Put(big);
    writer.Put("tail\n");
    if (abandon) {
      writer.Abandon();
    } else {
      writer.Close(true);
    }
    EXPECT_TRUE(test::ReadFile(name) == bigCrlf + "tail\r\n") << name;
  }
}

// A map whose folder lists no name of its backup (or temporary file), in any case, is known to
// have none; one whose backup is listed, as a file or a link or in another case, or whose name is
// not ASCII, or whose folder holds a name that is not, is not.
TEST(Walk, TellsTheMapsWhoseFolderListsNoBackup) {
  test::ScratchDir dir;
  test::Lay(dir.path(), {{"sub", test::kDir},
                         {"sub/a.map", "{\n}\n"},
                         {"sub/a.old", "{\n}\n"},
                         {"sub/b.MAP", "{\n}\n"},
                         {"sub/B.old", "{\n}\n"},
                         {"sub/c.map", "{\n}\n"},
                         {"sub/c.tmp", "{\n}\n"},
                         {"sub/D.Tmp", "{\n}\n"},
                         {"sub/d.map", "{\n}\n"},
                         {"sub/d.old", "-> c.map"},
                         {"sub/e.map", "{\n}\n"},
                         {"sub/e.old.map", "{\n}\n"},
                         {"other", test::kDir},
                         {"other/\xC3\xA9.map", "{\n}\n"},
                         {"other/f.map", "{\n}\n"}});
  const std::string top = dir.path();
  const Walk walk = WalkNames({top.c_str()});
  ASSERT_EQ(walk.maps.size(), 8u);
  const std::unordered_set<std::string> without = {dir / "sub/c.map", dir / "sub/e.map",
                                                   dir / "sub/e.old.map"};
  EXPECT_EQ(walk.withoutBackup, without);
  // The same of the temporary names.
  const std::unordered_set<std::string> withoutTemporary = {
      dir / "sub/a.map", dir / "sub/b.MAP", dir / "sub/e.map", dir / "sub/e.old.map"};
  EXPECT_EQ(walk.withoutTemporary, withoutTemporary);
}

}  // namespace
}  // namespace korvel
