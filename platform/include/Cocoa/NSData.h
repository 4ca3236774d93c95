// Immutable byte buffers over CFData.
#pragma once

#include <Cocoa/NSObject.h>
#include <CoreFoundation/CFData.h>

// Presents one CFDataRef through the reference-counted object model, with no method that changes
// the bytes.
class NSData : public NSObject {
 public:
  static NSData* alloc();
  NSData* init() override;
  static NSData* dataWithBytes(const void* bytes, NSUInteger length);

  // Null for empty data.
  const void* bytes();
  NSUInteger length();
  BOOL isEqual(NSObject* other) override;

 protected:
  ~NSData() override;

 private:
  // NSObject's Allocate template runs new T(), which needs access to the private constructor.
  friend class NSObject;
  NSData() = default;
  CFDataRef data_ = nullptr;
};
