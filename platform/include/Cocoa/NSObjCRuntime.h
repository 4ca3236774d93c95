// Basic types of the Cocoa subset. The classes are C++ classes that keep the
// platform's class and method names: [object method:argument] is written
// object->method(argument), and a method with several parts keeps the name of
// its first part (localizedStringForKey:value:table: is
// localizedStringForKey(key, value, table)).
#pragma once

#include <CoreFoundation/CFBase.h>

typedef bool BOOL;
#define YES true
#define NO false
#define nil nullptr

typedef long NSInteger;
typedef unsigned long NSUInteger;

// The "no such location" value of ranges. Programs here read it back through
// the range's text form as a signed 32-bit number, so it is the 32-bit
// platform's value.
enum : NSUInteger { NSNotFound = 2147483647 };

enum NSComparisonResult : NSInteger {
  NSOrderedAscending = -1,
  NSOrderedSame = 0,
  NSOrderedDescending = 1,
};

class NSObject;
class NSString;
class NSArray;
class NSData;
typedef NSObject* id;
