// The executable: the console prepared, the arguments taken from the platform layer, KorvelMain.
#include <string>
#include <vector>

#include "common/platform.h"
#include "tool/run.h"

int main(int argc, char** argv) {
  // Nothing can be told where the standard streams cannot be had; nothing is touched either.
  if (!korvel::platform::PrepareConsole()) return 1;
  std::vector<std::string> arguments = korvel::platform::CommandLineArguments(argc, argv);
  std::vector<char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return korvel::KorvelMain(static_cast<int>(arguments.size()), pointers.data(),
                            korvel::platform::OwnsConsole());
}
