// Immutable ordered collections of objects; the array holds a reference to
// each element.
#pragma once

#include <Cocoa/NSObject.h>

#include <vector>

class NSArray : public NSObject {
 public:
  static NSArray* alloc();
  NSArray* init() override;
  // The objects up to the first nil: arrayWithObjects(a, b, c, nil).
  template <typename... More>
  static NSArray* arrayWithObjects(id first, More... more) {
    id objects[] = {first, static_cast<id>(more)...};
    NSUInteger count = 0;
    while (count < sizeof objects / sizeof objects[0] && objects[count] != nil) ++count;
    return arrayWithObjects(objects, count);
  }
  static NSArray* arrayWithObjects(const id* objects, NSUInteger count);

  NSUInteger count();
  // nil when the index is past the end (the platform raises instead).
  id objectAtIndex(NSUInteger index);

  // "(\n    a,\n    \"b c\"\n)", each element on its own line; a string is
  // quoted unless it is made only of ASCII letters, digits and "_".
  NSString* description() override;
  BOOL isEqual(NSObject* other) override;

 protected:
  ~NSArray() override;

 private:
  friend class NSObject;
  NSArray() = default;
  std::vector<id> objects_;
};
