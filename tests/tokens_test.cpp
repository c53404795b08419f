#include "tool/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/common.h"

namespace korvel {
namespace {

// Every token of a text read with crossLines true, each with the line it was read on.
std::vector<std::string> AllTokens(const char* text) {
  BeginTokens(text);
  std::vector<std::string> tokens;
  while (NextToken(true)) tokens.push_back(std::to_string(tokenLine) + ":" + tokenText);
  return tokens;
}

TEST(TokenReader, SplitsOnWhitespaceAndCountsLines) {
  EXPECT_EQ(AllTokens("{ a\r\n\t(1 ( 2\n\n}"),
            (std::vector<std::string>{"1:{", "1:a", "2:(1", "2:(", "2:2", "4:}"}));
}

}  // namespace
}  // namespace korvel
