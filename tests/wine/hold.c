// hold.exe FILE: holds FILE open as an editor may, sharing reading and writing but not deletion,
// says "held" on its standard output once it has it, and lets go at the end of its standard
// input, so that a script waits on each step rather than for a time.
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HANDLE held = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (held == INVALID_HANDLE_VALUE) return 1;
  DWORD put = 0;
  if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &put, NULL)) return 1;
  CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
  char byte;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, NULL) && got != 0) {
  }
  CloseHandle(held);
  return 0;
}
