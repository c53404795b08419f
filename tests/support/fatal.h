// For in-process tests: runs code that may end in FatalError, with standard output captured.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/common.h"
#include "tests/support/support.h"

namespace korvel::test {

// The message of the fatal error that `action` ends with, or "<no fatal error>". Also checks that
// exactly the error banner, the message and a line feed reached standard output.
inline std::string FatalMessage(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  std::string message = "<no fatal error>";
  bool thrown = false;
  try {
    action();
  } catch (const FatalErrorExit& fatal) {
    message = fatal.message;
    thrown = true;
  }
  std::string printed = testing::internal::GetCapturedStdout();
  if (thrown) {
    EXPECT_EQ(printed, Fatal(message));
  }
  return message;
}

}  // namespace korvel::test
