// Non-relocatable blocks on the C heap, counted as live Pointers.
#include <Carbon/MacMemory.h>

#include <cstdlib>

#include "base/Fail.h"
#include "base/Live.h"

namespace {

thread_local OSErr lastMemoryError = noErr;

}  // namespace

Ptr NewPtr(Size byteCount) {
  if (byteCount < 0) {
    lastMemoryError = paramErr;
    return nullptr;
  }
  if (platform::CallFails("NewPtr")) {
    lastMemoryError = memFullErr;
    return nullptr;
  }
  // A zero-byte request still gets its own block, so that a caller can tell
  // success from failure by the pointer alone.
  void* block = std::malloc(byteCount == 0 ? 1 : static_cast<size_t>(byteCount));
  if (block == nullptr) {
    lastMemoryError = memFullErr;
    return nullptr;
  }
  platform::Live::Add(platform::LiveKind::Pointers);
  lastMemoryError = noErr;
  return static_cast<Ptr>(block);
}

void DisposePtr(Ptr p) {
  lastMemoryError = noErr;
  if (p == nullptr) return;
  std::free(p);
  platform::Live::Remove(platform::LiveKind::Pointers);
}

OSErr MemError(void) { return lastMemoryError; }
