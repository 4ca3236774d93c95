// Counters of live resources handed out by the layer, one per kind, so that a
// test can assert that a path gave back everything it took.
#pragma once

#include <platform/Testing.h>

namespace platform {

using LiveKind = PlatformResourceKind;

struct Live {
  static void Add(LiveKind kind);
  static void Remove(LiveKind kind);
};

}  // namespace platform
