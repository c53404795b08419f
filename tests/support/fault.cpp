#include "tests/support/fault.h"

#include <sys/stat.h>

#include <cstdlib>

namespace korvel::test {

GeneratedText GeneratedMap(int entities) {
  // flags & 7 -> rotation, x scale, y scale
  static const char* const kAlignment[8] = {"0 1 1",  "90 -1 1", "0 -1 1",  "90 -1 -1",
                                            "0 1 -1", "90 1 1",  "0 -1 -1", "90 1 -1"};
  GeneratedText map;
  for (int e = 0; e < entities; ++e) {
    std::string number = std::to_string(e);
    map.text += "{\n\"classname\" \"func_wall\"\n\"target\" \"t" + number + "\"\n";
    map.converted += "{\r\n";
    for (int brush = 0; brush < 3; ++brush) {
      map.text += "// brush " + std::to_string(brush) + "\n{\n";
      map.converted += "{\r\n";
      for (int face = 0; face < 6; ++face) {
        int flags = (e + brush * 6 + face) % 8 + 8 * face;
        std::string points = "( " + number + " " + std::to_string(-face) + " 16 ) ( 0 " +
                             std::to_string(brush) + " -32 ) ( 128 256 " + number + " ) ";
        std::string offsets = std::to_string(face * 8) + " " + std::to_string(-brush * 4);
        map.text += points + "BRICK_" + std::to_string(face) + " " + offsets + " " +
                    std::to_string(flags) + "\n";
        map.converted += points + "BRICK_" + std::to_string(face) + " " + offsets + " " +
                         kAlignment[flags & 7] + "\r\n";
      }
      map.text += "}\n";
      map.converted += "}\r\n";
    }
    map.text += "}\n";
    map.converted += "\"target\" \"t" + number + "\"\r\n\"classname\" \"func_wall\"\r\n}\r\n";
  }
  return map;
}

const std::string& LargeMap() {
  static const std::string map = GeneratedMap(2000).text;
  return map;
}

bool Wrapped() {
  const char* wrapper = std::getenv("KORVEL_WRAPPER");
  return wrapper != nullptr && *wrapper != 0;
}

std::vector<std::string> StracePrefix(const std::vector<std::string>& options) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string leaksOff = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  // -f: the calls of every thread, where workers convert maps ahead of their turn.
  std::vector<std::string> prefix = {
      "strace", "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=" + leaksOff};
  prefix.insert(prefix.end(), options.begin(), options.end());
  return prefix;
}

const std::vector<std::string> kUnprivilegedPrefix = {"setpriv", "--reuid=65534", "--regid=65534",
                                                      "--clear-groups"};

bool CanRunUnprivileged() {
  if (!HaveProgram("setpriv")) return false;
  ScratchDir dir;
  chmod(dir.path().c_str(), 0755);
  RunOptions options;
  options.prefix = kUnprivilegedPrefix;
  RunResult run = RunKorvel(dir.path(), {}, options);
  return run.status == 1 && run.out.rfind(kBanner, 0) == 0;
}

}  // namespace korvel::test
