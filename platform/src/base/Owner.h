// One small owner for every kind of handle the layer holds: a descriptor, a
// libplist tree, a malloc'd buffer, a directory listing, a udev object, a
// dlopen handle. Each kind is a value type, the value that means "nothing
// held" and the function that gives a held value back; the owner calls that
// function exactly once, when it goes or is reset, and never for the invalid
// value.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <utility>

namespace platform {

template <typename T, T kInvalid, auto kRelease>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  // Takes over a value the caller owns.
  explicit UniqueHandle(T value) : value_(value) {}
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  T get() const { return value_; }
  bool valid() const { return value_ != kInvalid; }
  explicit operator bool() const { return valid(); }
  // Whether the owner holds exactly value: `owner == nullptr` asks what
  // `!owner` does, in the words of a raw pointer.
  friend bool operator==(const UniqueHandle& owner, T value) { return owner.value_ == value; }
  // Hands the value to the caller, who then owns it.
  T Release() { return std::exchange(value_, kInvalid); }
  // Gives back what is held and takes over value instead.
  void Reset(T value = kInvalid) {
    T old = std::exchange(value_, value);
    if (old != kInvalid) kRelease(old);
  }

 private:
  T value_ = kInvalid;
};

// An owned pointer, null when nothing is held.
template <typename T, auto kRelease>
using UniquePtr = UniqueHandle<T*, nullptr, kRelease>;

namespace owner_detail {
inline void FreeMemory(void* memory) { std::free(memory); }
}  // namespace owner_detail

// A buffer a C library allocated with malloc and leaves to the caller to free.
template <typename T>
using MallocPtr = UniquePtr<T, owner_detail::FreeMemory>;

// A directory listing from opendir or fdopendir.
using UniqueDir = UniquePtr<DIR, closedir>;

}  // namespace platform
