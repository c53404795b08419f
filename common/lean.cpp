#include <atomic>
#include <memory>
#include <new>

#include "common/lean.h"

namespace korvel {

namespace {

std::atomic<bool> refused{false};
// Touched only by the thread that holds it.
std::unique_ptr<char[]> reserve;
thread_local bool holdsReserve = false;

void OnAllocationRefused() {
  NoteResourcesRefused();
  if (holdsReserve && reserve) {
    // The allocation is tried again in the room this gives back.
    reserve.reset();
    return;
  }
  throw std::bad_alloc();
}

}  // namespace

void NoteResourcesRefused() { refused.store(true, std::memory_order_relaxed); }

bool ResourcesRefused() { return refused.load(std::memory_order_relaxed); }

bool HoldMemoryReserve(std::size_t bytes) {
  std::set_new_handler(OnAllocationRefused);
  try {
    reserve = std::make_unique_for_overwrite<char[]>(bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  holdsReserve = true;
  return true;
}

}  // namespace korvel
