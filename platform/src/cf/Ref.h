// Conversions between the layer's object classes and the opaque refs of the
// C API. A ref always points at the CFObject base of its object.
#pragma once

#include "base/Object.h"

namespace platform {

template <typename Ref>
Ref ToRef(const CFObject* object) {
  return static_cast<Ref>(static_cast<const void*>(object));
}
template <typename Ref>
Ref ToMutableRef(CFObject* object) {
  return static_cast<Ref>(static_cast<void*>(object));
}

}  // namespace platform
