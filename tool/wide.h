// Whether the wide direct paths are built, and whether this processor can take them: face lines
// and the new-form check have a second direct path for processors with 32-byte vectors and bit
// deposit. Both paths give the same results.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KORVEL_WIDE_FACE_PATH 1
#else
#define KORVEL_WIDE_FACE_PATH 0
#endif

namespace korvel {

// Whether this processor has what the wide direct paths need.
bool WideFacePathAvailable();

}  // namespace korvel
