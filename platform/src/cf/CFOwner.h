// Owns one reference to a CF object and gives it back on destruction.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <utility>

namespace platform {

template <typename Ref>
class CFOwner {
 public:
  CFOwner() = default;
  // Takes over a reference the caller owns.
  explicit CFOwner(Ref ref) : ref_(ref) {}
  CFOwner(const CFOwner& other) : ref_(other.ref_) {
    if (ref_ != nullptr) CFRetain(ref_);
  }
  CFOwner(CFOwner&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  CFOwner& operator=(CFOwner other) noexcept {
    std::swap(ref_, other.ref_);
    return *this;
  }
  ~CFOwner() {
    if (ref_ != nullptr) CFRelease(ref_);
  }

  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Hands the reference to the caller.
  Ref Release() { return std::exchange(ref_, nullptr); }

 private:
  Ref ref_ = nullptr;
};

}  // namespace platform
