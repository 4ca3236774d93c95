// NSArray and NSData.
#include <Cocoa/NSArray.h>
#include <Cocoa/NSData.h>
#include <Cocoa/NSString.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// True for an empty string and for a string with a byte other than an ASCII letter, digit or
// underscore, so "a-b" and non-ASCII text are quoted.
bool NeedsQuotes(const std::string& text) {
  if (text.empty()) return true;
  return std::ranges::any_of(text, [](char c) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return !plain;
  });
}

// Escapes quotes, backslashes and newlines; other bytes, tabs and UTF-8 included, are copied
// unchanged.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// ---- NSArray ----

NSArray* NSArray::alloc() { return Allocate<NSArray>(); }

NSArray* NSArray::init() { return this; }

// Retains each object it stores and returns an autoreleased array, which the caller must retain to
// keep past the pool's drain.
NSArray* NSArray::arrayWithObjects(const id* objects, NSUInteger count) {
  NSArray* array = Allocate<NSArray>();
  for (NSUInteger i = 0; objects != nullptr && i < count; ++i) {
    // Null entries are dropped, so the array can be shorter than count. The other methods rely on
    // this and call their elements without a null check.
    if (objects[i] == nullptr) continue;
    array->objects_.push_back(objects[i]->retain());
  }
  array->autorelease();
  return array;
}

NSArray::~NSArray() {
  for (id object : objects_) object->release();
}

NSUInteger NSArray::count() { return objects_.size(); }

// An index past the end gives null rather than an error.
id NSArray::objectAtIndex(NSUInteger index) { return index < objects_.size() ? objects_[index] : nullptr; }

// Puts one element on each line, indented by four spaces, with commas between them. Strings are
// quoted where needed and other objects supply their own description, so a nested array's inner
// lines get no further indentation.
NSString* NSArray::description() {
  std::string out = "(\n";
  for (size_t i = 0; i < objects_.size(); ++i) {
    std::string text;
    if (auto* string = dynamic_cast<NSString*>(objects_[i])) {
      text = string->UTF8String();
      if (NeedsQuotes(text)) text = Quoted(text);
    } else {
      NSString* described = objects_[i]->description();
      text = described == nullptr ? "(null)" : described->UTF8String();
    }
    out += "    " + text + (i + 1 < objects_.size() ? ",\n" : "\n");
  }
  out += ")";
  return NSString::stringWithCString(out.c_str());
}

BOOL NSArray::isEqual(NSObject* other) {
  auto* array = dynamic_cast<NSArray*>(other);
  if (array == nullptr || array->objects_.size() != objects_.size()) return false;
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (!objects_[i]->isEqual(array->objects_[i])) return false;
  }
  return true;
}

// ---- NSData ----

NSData* NSData::alloc() { return Allocate<NSData>(); }

NSData* NSData::init() {
  // The destructor releases data_ unconditionally, so even empty data holds a real CFData.
  data_ = CFDataCreate(nullptr, nullptr, 0);
  return this;
}

NSData* NSData::dataWithBytes(const void* bytes, NSUInteger length) {
  NSData* data = Allocate<NSData>();
  // Null bytes give empty data whatever the length says. The bytes are copied, so the caller's
  // buffer may go away afterwards.
  data->data_ = CFDataCreate(nullptr, bytes == nullptr ? nullptr : static_cast<const UInt8*>(bytes),
                             bytes == nullptr ? 0 : static_cast<CFIndex>(length));
  data->autorelease();
  return data;
}

NSData::~NSData() { CFRelease(data_); }

const void* NSData::bytes() { return CFDataGetBytePtr(data_); }

NSUInteger NSData::length() { return static_cast<NSUInteger>(CFDataGetLength(data_)); }

BOOL NSData::isEqual(NSObject* other) {
  auto* data = dynamic_cast<NSData*>(other);
  if (data == nullptr || data->length() != length()) return false;
  // Empty data is settled before memcmp, which must not be given a null pointer even for zero
  // bytes.
  return length() == 0 || std::memcmp(data->bytes(), bytes(), length()) == 0;
}
