// The leanest path. Memory or a thread that the system refused, on any thread, is noted for the
// rest of the run: from then on no thread reads or writes ahead, each reader and writer keeps one
// buffer, and the batch is let go, so that what is left converts the maps one by one.
#pragma once

#include <cstddef>

namespace korvel {

void NoteResourcesRefused();
bool ResourcesRefused();
// Holds `bytes` of address space, untouched, for this thread to fall back on: the first of its
// allocations that the system refuses gives them back and is tried again. From the call on, an
// allocation refused on any thread is noted (NoteResourcesRefused). False when they cannot be held.
bool HoldMemoryReserve(std::size_t bytes);

}  // namespace korvel
