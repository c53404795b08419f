// Writes a generated map (see mapgen.h) to a file.
//
//   korvel_genmap SEED MEGABYTES OUTPUT [plain|real]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/mapgen.h"

int main(int argc, char** argv) {
  using korvel::bench::MapKind;
  // The argc tests come first, so argv[4] is compared only when it was given.
  bool kindKnown =
      argc == 4 ||
      (argc == 5 && (std::strcmp(argv[4], "plain") == 0 || std::strcmp(argv[4], "real") == 0));
  if (!kindKnown) {
    std::fprintf(stderr, "usage: %s SEED MEGABYTES OUTPUT [plain|real]\n", argv[0]);
    return 2;
  }
  MapKind kind =
      argc == 5 && std::strcmp(argv[4], "real") == 0 ? MapKind::kRealLike : MapKind::kPlain;
  // MEGABYTES may be a fraction: 0.5 gives 524288 bytes, and any part of a byte is cut off.
  std::string map = korvel::bench::GenerateMap(
      std::strtoull(argv[1], nullptr, 10),
      static_cast<std::size_t>(std::strtod(argv[2], nullptr) * 1048576), kind);
  std::FILE* file = std::fopen(argv[3], "wb");
  if (file == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  bool written = std::fwrite(map.data(), 1, map.size(), file) == map.size();
  // fclose stands first so that it runs even after a short write; buffered bytes may only go out
  // there, so its failure also gives status 1.
  return std::fclose(file) == 0 && written ? 0 : 1;
}
