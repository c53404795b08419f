#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/common.h"

namespace korvel {

thread_local bool fatalErrorsQuiet = false;

void FatalError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VFatalError(format, args);
}

void VFatalError(const char* format, std::va_list args) {
  va_list again;
  va_copy(again, args);
  int size = std::vsnprintf(nullptr, 0, format, args);
  std::string message(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(message.data(), message.size() + 1, format, again);
  va_end(again);

  if (!fatalErrorsQuiet) {
    std::fputs("************ ERROR ************\n", stdout);
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
  }
  throw FatalErrorExit{std::move(message)};
}

}  // namespace korvel
