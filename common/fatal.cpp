#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "common/common.h"

namespace korvel {

thread_local bool fatalErrorsQuiet = false;

std::string FormatText(const char* format, std::va_list args) {
  va_list again;
  va_copy(again, args);
  int size = std::vsnprintf(nullptr, 0, format, args);
  std::string message(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(message.data(), message.size() + 1, format, again);
  va_end(again);
  return message;
}

void FatalError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = FormatText(format, args);
  va_end(args);
  FatalErrorText(std::move(message));
}

void FatalErrorText(std::string message) {
  if (!fatalErrorsQuiet) {
    std::fputs("************ ERROR ************\n", stdout);
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
  }
  throw FatalErrorExit{std::move(message)};
}

}  // namespace korvel
