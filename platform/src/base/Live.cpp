/*
 * Keeps one atomic counter per resource kind, starting at zero and indexed by the enumerator's
 * value.
 */
#include "base/Live.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<long> counts[static_cast<int>(LiveKind::Count)];

}  // namespace

void Live::Add(LiveKind kind) { counts[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed); }
void Live::Remove(LiveKind kind) { counts[static_cast<int>(kind)].fetch_sub(1, std::memory_order_relaxed); }

}  // namespace platform

long PlatformLiveCount(PlatformResourceKind kind) {
  // Count is the array's length, not a kind, so it and anything outside the range read as 0.
  if (kind < PlatformResourceKind::CFObjects || kind >= PlatformResourceKind::Count) return 0;
  return platform::counts[static_cast<int>(kind)].load(std::memory_order_relaxed);
}
