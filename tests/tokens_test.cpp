#include "tool/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/common.h"
#include "tests/support/fatal.h"
#include "tests/support/support.h"

namespace korvel {
namespace {

using test::FatalMessage;

// Every token of a text read with crossLines true, each with the line it was read on. The text
// may hold NUL bytes: the reader sees it only up to the first.
std::vector<std::string> AllTokens(const std::string& text) {
  TokenReader reader;
  reader.BeginTokens(text.c_str());
  std::vector<std::string> tokens;
  while (reader.NextToken(true))
    tokens.push_back(std::to_string(reader.tokenLine) + ":" + reader.tokenText);
  return tokens;
}

using Tokens = std::vector<std::string>;

// One text and the tokens expected from it, written as AllTokens returns them. `text` is a
// std::string built with an explicit length where it has to hold a NUL byte.
struct SplitCase {
  const char* what;
  std::string text;
  Tokens tokens;
};

TEST(TokenReader, SplitsTextIntoTokens) {
  const std::string big127(127, 'x');
  const SplitCase cases[] = {
      {"whitespace and line feeds",
       "{ a\r\n\t(1 ( 2\n\n}",
       {"1:{", "1:a", "2:(1", "2:(", "2:2", "4:}"}},
      {"every control byte is whitespace; in a text with a line feed, CR does not count lines",
       "a\x01"
       "b\x1f"
       "c\x0b"
       "d\r\re\x7f\x80\xff"
       "f\ng",
       {"1:a", "1:b", "1:c", "1:d",
        "1:e\x7f\x80\xff"
        "f",
        "2:g"}},
      {"CRLF line ends", "a\r\nb\r\n\r\nc", {"1:a", "2:b", "4:c"}},
      // A text without a single line feed has its lines end in carriage returns.
      {"no line feed: CR ends lines and comments",
       "a\r// c\rb\r\rc \"x\ry\"",
       {"1:a", "3:b", "5:c", "5:x\ny"}},
      {"a line feed after a NUL is not in the text", std::string("a\rb\0\n", 6), {"1:a", "2:b"}},
      {"a byte-order mark before the text is not part of it", "\xEF\xBB\xBF{ a", {"1:{", "1:a"}},
      {"a byte-order mark further on is ordinary bytes",
       "a \xEF\xBB\xBF",
       {"1:a", "1:\xEF\xBB\xBF"}},
      {"slashes inside a token belong to it",
       "a//b c// /x / //d\ne",
       {"1:a//b", "1:c//", "1:/x", "1:/", "2:e"}},
      {"a lone slash ends the text", "a /", {"1:a", "1:/"}},
      {"comments where a token begins", "//one\n  // two\n\t//\nx // y\n//z", {"4:x"}},
      {"a comment on the last line ends the text", "a\n// no line feed", {"1:a"}},
      {"only whitespace and comments", " \r\n\t// c\n//\n  ", {}},
      {"empty text", "", {}},
      {"quoted tokens keep their bytes", "\"a b\" \"\t{ // }\"", {"1:a b", "1:\t{ // }"}},
      {"a quoted token runs across lines without counting them",
       "\"a\nb\r\nc\" d\ne",
       {"1:a\nb\r\nc", "1:d", "2:e"}},
      {"a quoted token needs no whitespace after it", "\"a\"b\"c\"\"d\"", {"1:a", "1:b\"c\"\"d\""}},
      {"two quotes give an empty token", "\"\" x \"\"", {"1:", "1:x", "1:"}},
      {"a quote inside a plain token is ordinary", "a\"b c\"", {"1:a\"b", "1:c\""}},
      {"a NUL byte ends the text", std::string("a b\0c d", 7), {"1:a", "1:b"}},
      {"a NUL byte right after a token", std::string("ab\0", 3), {"1:ab"}},
      {"127 characters fit", big127 + "\n\"" + big127 + "\"", {"1:" + big127, "2:" + big127}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(AllTokens(c.text), c.tokens) << c.what;
}

TEST(TokenReader, EndOfTextKeepsThePreviousToken) {
  TokenReader reader;
  reader.BeginTokens("first last  \n// trailing comment\n");
  ASSERT_TRUE(reader.NextToken(true));
  ASSERT_TRUE(reader.NextToken(true));
  EXPECT_FALSE(reader.NextToken(true));
  EXPECT_STREQ(reader.tokenText, "last");
  EXPECT_FALSE(reader.NextToken(true));
  EXPECT_STREQ(reader.tokenText, "last");
  EXPECT_EQ(reader.tokenLine, 3);
}

TEST(TokenReader, TokenOnTheSameLine) {
  TokenReader reader;
  reader.BeginTokens("k \t\r v \"x\ny\" w\nz");
  ASSERT_TRUE(reader.NextToken(true));
  ASSERT_TRUE(reader.NextToken(false));
  EXPECT_STREQ(reader.tokenText, "v");
  ASSERT_TRUE(reader.NextToken(false));  // the quoted token spans the line feed
  EXPECT_STREQ(reader.tokenText, "x\ny");
  ASSERT_TRUE(reader.NextToken(false));
  EXPECT_STREQ(reader.tokenText, "w");
  EXPECT_EQ(reader.tokenLine, 1);
}

// A text whose last read must end in a fatal error, with the whole message expected.
struct FatalCase {
  const char* what;
  std::string text;
  int readFirst;  // tokens read with crossLines true before the one that fails
  bool crossLines;
  // Compared exactly. Where a comment cuts the line short, the message itself ends in a line feed,
  // so FatalMessage expects two at the end of the output.
  std::string message;
};

TEST(TokenReader, FatalErrors) {
  TokenReader reader;
  const std::string big128(128, 'x');
  const FatalCase cases[] = {
      {"end of text on the line", "a", 1, false, "Line 1 is incomplete"},
      {"end of text after spaces", "\n\na  \t", 1, false, "Line 3 is incomplete"},
      {"line feed before the token", "a\nb", 1, false, "Line 1 is incomplete"},
      {"line feed after CR", "x\ny\r\nz", 2, false, "Line 2 is incomplete"},
      {"a NUL byte is the end", std::string("a\0b", 3), 1, false, "Line 1 is incomplete"},
      {"comment on the line", "a // c\nb", 1, false, "Line 1 is incomplete\n"},
      {"comment right after a token", "\n\na //", 1, false, "Line 3 is incomplete\n"},
      {"quoted lines are not counted", "\"a\nb\nc\"\nd", 1, false, "Line 1 is incomplete"},
      {"end inside quotes", "a \"bc\nd", 1, true, "EOF inside quoted token"},
      {"end inside quotes, same line", "a \"", 1, false, "EOF inside quoted token"},
      {"NUL inside quotes", std::string("\"ab\0\"", 5), 0, true, "EOF inside quoted token"},
      {"128 characters", "a\n" + big128, 1, true, "Token too large on line 2"},
      {"128 characters quoted", "\n\n\"" + big128 + "\"", 0, true, "Token too large on line 3"},
      {"128 characters quoted across lines",
       "\n\"" + std::string(100, 'y') + "\n\n" + std::string(27, 'z') + "\"", 0, true,
       "Token too large on line 2"},
      {"128 characters quoted, end of text first", "\"" + big128, 0, true,
       "Token too large on line 1"},
  };
  for (const FatalCase& c : cases) {
    EXPECT_EQ(FatalMessage([&] {
                reader.BeginTokens(c.text.c_str());
                for (int i = 0; i < c.readFirst; ++i) ASSERT_TRUE(reader.NextToken(true));
                reader.NextToken(c.crossLines);
              }),
              c.message)
        << c.what;
  }
}

TEST(TokenReader, PushBackReturnsTheSameTokenOnce) {
  TokenReader reader;
  reader.BeginTokens("a\nb c");
  ASSERT_TRUE(reader.NextToken(true));
  reader.PushBackToken();
  reader.PushBackToken();  // twice is the same as once
  // The cursor stands before a line feed, yet the pushed-back token is on this line.
  ASSERT_TRUE(reader.NextToken(false));
  EXPECT_STREQ(reader.tokenText, "a");
  EXPECT_EQ(reader.tokenLine, 1);
  ASSERT_TRUE(reader.NextToken(true));
  EXPECT_STREQ(reader.tokenText, "b");
  EXPECT_EQ(reader.tokenLine, 2);
  ASSERT_TRUE(reader.NextToken(false));
  EXPECT_STREQ(reader.tokenText, "c");
  EXPECT_FALSE(reader.NextToken(true));

  // At the end of the text a pushed-back token is still handed out, even on the same line.
  reader.PushBackToken();
  ASSERT_TRUE(reader.NextToken(false));
  EXPECT_STREQ(reader.tokenText, "c");
  EXPECT_FALSE(reader.NextToken(true));
}

TEST(TokenReader, BeginTokensStartsAfresh) {
  TokenReader reader;
  reader.BeginTokens("a\n\n\nb");
  ASSERT_TRUE(reader.NextToken(true));
  ASSERT_TRUE(reader.NextToken(true));
  EXPECT_EQ(reader.tokenLine, 4);
  reader.PushBackToken();

  reader.BeginTokens("c\nd");
  ASSERT_TRUE(reader.NextToken(true));  // the push-back of the last text is gone
  EXPECT_STREQ(reader.tokenText, "c");
  EXPECT_EQ(reader.tokenLine, 1);
  EXPECT_EQ(FatalMessage([&] { reader.NextToken(false); }), "Line 1 is incomplete");

  // After a fatal error the next text reads from its own start.
  reader.BeginTokens("e");
  ASSERT_TRUE(reader.NextToken(true));
  EXPECT_STREQ(reader.tokenText, "e");
  EXPECT_FALSE(reader.NextToken(true));
}

// An observer that writes out the text the reader tells it has passed, as keep-layout does.
class PassedText final : public TokenReader::Observer {
 public:
  explicit PassedText(const char* from) : from_(from) {}
  void Passing(const char* at) override {
    EXPECT_GE(at, from_);
    text.append(from_, at);
    from_ = at;
  }
  void Moved(const char* kept) override {
    from_ = kept;
    ++moves;
  }
  void BeforeFatal() override { ++fatals; }
  [[noreturn]] void ReadFailed() override { FatalError("read failed"); }
  // The rest of the text, up to `at`.
  void Finish(const char* at) { Passing(at); }

  std::string text;
  int moves = 0, fatals = 0;

 private:
  const char* from_;
};

// A file read through a small buffer: the observer is told of every byte before it moves, and
// with the token's bytes kept, each token's text stands whole between tokenBegin and tokenCursor.
TEST(TokenReader, TellsItsObserverTheTextPassedBeforeTheBufferMoves) {
  std::string text;
  for (int i = 0; text.size() < 5 * TextSource::kMinBufferSize; ++i) {
    text += "{\n\"key " + std::to_string(i) + "\" \"" + std::string(i % 120, 'v') + "\"\n" +
            std::string(static_cast<std::size_t>(i % 7), ' ') + "( 1 2 3 ) // note\r\n" +
            std::string(static_cast<std::size_t>(i % 126) + 1, 'w') + "\n}\n";
  }
  test::ScratchDir dir;
  test::WriteFile(dir / "f.map", text);
  platform::File file = OpenInputFile((dir / "f.map").c_str());
  platform::PathInfo identity;
  int error = 0;
  ASSERT_TRUE(platform::Describe(file, &identity, &error));

  TokenReader reader;
  reader.source.SetBufferSize(TextSource::kMinBufferSize);
  reader.source.OpenFile(file, FileLength(file), identity);
  reader.KeepTokenBytes(true);
  reader.BeginSourceTokens();
  PassedText passed(reader.tokenCursor);
  reader.SetObserver(&passed);
  std::vector<std::string> tokens;
  while (reader.NextToken(true)) {
    tokens.push_back(std::to_string(reader.tokenLine) + ":" + reader.tokenText);
    const std::string written(reader.tokenBegin, reader.tokenCursor);
    const std::string quoted = std::string("\"") + reader.tokenText + "\"";
    ASSERT_TRUE(written == reader.tokenText || written == quoted) << written;
  }
  passed.Finish(reader.tokenCursor);
  reader.source.Stop();
  EXPECT_GT(passed.moves, 4) << "the buffer moved along the file";
  EXPECT_EQ(passed.fatals, 0);
  EXPECT_TRUE(passed.text == text) << "the text passed, put together, is the file";
  EXPECT_EQ(tokens, AllTokens(text)) << "read through a buffer as in memory";
}

// A fatal error is told to the observer first, with the cursor where the reading stopped.
TEST(TokenReader, TellsItsObserverOfAFatalErrorFirst) {
  const std::string text = "a \"b\nc";
  TokenReader reader;
  reader.BeginTokens(text.c_str());
  PassedText passed(reader.tokenCursor);
  reader.SetObserver(&passed);
  ASSERT_TRUE(reader.NextToken(true));
  EXPECT_EQ(FatalMessage([&] { reader.NextToken(true); }), "EOF inside quoted token");
  EXPECT_EQ(passed.fatals, 1);
  EXPECT_EQ(reader.tokenCursor, text.c_str() + text.size());
}

}  // namespace
}  // namespace korvel
