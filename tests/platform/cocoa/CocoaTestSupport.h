// Helpers for the Cocoa tests: a release pool per test and capture of what
// the code under test writes to standard error.
#pragma once

#include <Cocoa/Cocoa.h>
#include <gtest/gtest.h>

#include <string>

namespace cocoa_test {

// Opens a release pool and drains it at the end of the scope.
class PoolScope {
 public:
  PoolScope() : pool_(NSAutoreleasePool::alloc()->init()) {}
  ~PoolScope() { Drain(); }
  void Drain() {
    if (pool_ != nullptr) pool_->drain();
    pool_ = nullptr;
  }
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;

 private:
  NSAutoreleasePool* pool_;
};

// Sends standard error to a file while it lives; Text() gives what was written.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Stops capturing (once) and returns everything captured.
  std::string Text();

 private:
  std::string path_;
  int saved_ = -1;
  std::string text_;
};

inline NSString* S(const char* text) { return NSString::stringWithCString(text); }

}  // namespace cocoa_test
