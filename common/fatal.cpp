/*
 * Formats printf-style messages and sends them to standard output or to a string the thread has
 * set. A fatal error goes the same way under a banner, then leaves by throwing FatalErrorExit with
 * the message.
 */
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "common/common.h"

namespace korvel {

thread_local bool fatalErrorsQuiet = false;

namespace {
thread_local std::string* capture = nullptr;
}  // namespace

// `into` is kept, not copied, so it must outlive the capture; null returns this thread to standard
// output.
void CaptureConsole(std::string* into) { capture = into; }

void SayText(std::string_view text) {
  if (capture != nullptr) {
    capture->append(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

std::string FormatText(const char* format, std::va_list args) {
  va_list again;
  // Measuring uses up `args`, so the writing pass needs its own copy.
  va_copy(again, args);
  int size = std::vsnprintf(nullptr, 0, format, args);
  std::string message(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  // For "abc", size is 3 and the limit 4, leaving room for the terminating zero.
  if (size > 0) std::vsnprintf(message.data(), message.size() + 1, format, again);
  va_end(again);
  return message;
}

void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatText(format, args);
  va_end(args);
  SayText(text);
}

void FatalError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = FormatText(format, args);
  va_end(args);
  FatalErrorText(std::move(message));
}

void FatalErrorText(std::string message, FatalKind kind) {
  // Quiet drops only the printing; the throw still happens.
  if (!fatalErrorsQuiet) {
    SayText("************ ERROR ************\n");
    SayText(message);
    SayText("\n");
  }
  throw FatalErrorExit{std::move(message), kind};
}

void FatalReadFailure() { FatalErrorText("File read failure", FatalKind::kReadFailure); }

}  // namespace korvel
