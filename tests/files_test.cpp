#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/common.h"
#include "tests/support/fatal.h"
#include "tests/support/support.h"

namespace korvel {
namespace {

using test::FatalMessage;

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

TEST(ReadWholeFile, LoadsEveryByteAndAddsANul) {
  test::ScratchDir dir;
  const std::string bytes[] = {
      "",
      std::string("a\0b\r\n\xff", 6),
      std::string(3 * TextWriter::kBufferSize + 17, 'q'),
  };
  for (const std::string& content : bytes) {
    test::WriteFile(dir / "f.map", content);
    TextBuffer text;
    ASSERT_EQ(ReadWholeFile((dir / "f.map").c_str(), text),
              static_cast<std::int64_t>(content.size()));
    EXPECT_TRUE(std::string(text.get(), content.size()) == content);
    EXPECT_EQ(text[content.size()], 0);
  }
}

TEST(ReadWholeFile, FailuresAreFatalAndChangeNothing) {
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
    EXPECT_EQ(FatalMessage([&] {
                TextBuffer text;
                ReadWholeFile(c.path.c_str(), text);
              }),
              c.message);
  }
  EXPECT_EQ(test::Snapshot(dir.path()), before);
}

TEST(ReadWholeFile, StepsReadFromWhereTheFileStands) {
  test::ScratchDir dir;
  test::WriteFile(dir / "f", "0123456789");
  platform::File file = OpenInputFile((dir / "f").c_str());
  char buffer[16] = {};
  ReadExact(file, buffer, 3);
  EXPECT_EQ(FileLength(file), 10);  // and the position stays after the third byte
  ReadExact(file, buffer + 3, 7);
  EXPECT_STREQ(buffer, "0123456789");
  EXPECT_EQ(FatalMessage([&] { ReadExact(file, buffer, 1); }), "File read failure");

  platform::File again = OpenInputFile((dir / "f").c_str());
  EXPECT_EQ(FatalMessage([&] { ReadExact(again, buffer, 11); }), "File read failure");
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
    TextWriter writer;
    writer.OpenFile(std::move(file), name.c_str());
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

}  // namespace
}  // namespace korvel
