/*
 * Cuts a path after its last separator; the view returned shares the path's characters, and is
 * empty for "maps/".
 */
#include <string>
#include <string_view>

#include "common/platform.h"

namespace korvel::platform {

std::string_view LastPartOf(std::string_view path) {
  const std::size_t cut = path.find_last_of(NameSeparators());
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace korvel::platform
