#include <string>
#include <vector>

#include "common/platform.h"
#include "tool/cycle.h"

int main(int argc, char** argv) {
  korvel::platform::PrepareConsole();
  std::vector<std::string> arguments = korvel::platform::CommandLineArguments(argc, argv);
  std::vector<char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return korvel::KorvelMain(static_cast<int>(arguments.size()), pointers.data());
}
