// Owns one reference to a CF object and gives it back when it goes. Unlike the
// other owners (base/Owner.h) it can be copied: a copy takes a reference of
// its own.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <utility>

#include "base/Owner.h"

namespace platform {

template <typename Ref>
class CFRef : public UniqueHandle<Ref, nullptr, CFRelease> {
  using Base = UniqueHandle<Ref, nullptr, CFRelease>;

 public:
  CFRef() = default;
  // Takes over a reference the caller owns (from a Create or Copy call).
  explicit CFRef(Ref ref) : Base(ref) {}
  CFRef(const CFRef& other) : Base(other.get()) {
    if (this->get() != nullptr) CFRetain(this->get());
  }
  CFRef(CFRef&&) noexcept = default;
  CFRef& operator=(CFRef other) noexcept {
    Base::operator=(static_cast<Base&&>(other));
    return *this;
  }
  ~CFRef() = default;

  // Takes a reference of its own to an object the caller only borrows (from a
  // Get call).
  static CFRef Retain(Ref ref) {
    if (ref != nullptr) CFRetain(ref);
    return CFRef(ref);
  }
};

}  // namespace platform
