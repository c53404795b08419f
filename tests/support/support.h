// Helpers for tests that run the built korvel on files in a scratch directory.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace korvel::test {

struct RunResult {
  std::string out;  // everything korvel wrote to standard output
  std::string err;  // everything it wrote to standard error (always empty when it behaves)
  int status = -1;  // the exit status, or 128 + the signal that ended it
};

// The korvel executable under test: $KORVEL_EXE when set, else the one this build made.
std::string KorvelExe();

// Runs korvel with `args` inside `directory`. $KORVEL_WRAPPER, when set, is run first with the
// executable as its first argument (an emulator, a tracer...); `prefix` goes before that.
RunResult RunKorvel(const std::string& directory, const std::vector<std::string>& args,
                    const std::vector<std::string>& prefix = {});

// A fresh empty directory, removed with all it holds when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// Every name under `directory`, relative to it, mapped to the file's bytes; a directory maps to
// "<dir>", a symbolic link to "-> target", anything else to "<special>".
std::map<std::string, std::string> Snapshot(const std::string& directory);

// The path of a file under tests/fixtures.
std::string Fixture(const std::string& name);

}  // namespace korvel::test
