// Property lists written as text, as the preferences tool takes them from a
// command line or a file: any bytes through CFPropertyListCreateFromXMLData
// (old-style text mostly, XML and binary when the bytes start like them).
// Whatever it reads must be a property list that writes as XML and reads
// back equal, and nothing may stay alive afterwards.
#include <CoreFoundation/CoreFoundation.h>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::LiveCounts live;
  {
    CFDataRef bytes = CFDataCreate(nullptr, data, static_cast<CFIndex>(size));
    CFStringRef error = nullptr;
    CFPropertyListRef value = CFPropertyListCreateFromXMLData(nullptr, bytes, kCFPropertyListImmutable, &error);
    CFRelease(bytes);
    // Exactly one of the two comes back.
    FUZZ_CHECK((value == nullptr) != (error == nullptr));
    if (error != nullptr) CFRelease(error);
    if (value != nullptr) {
      // A string holding a zero byte or a lone surrogate has no XML form;
      // anything else must survive the trip.
      CFDataRef xml = CFPropertyListCreateXMLData(nullptr, value);
      if (xml != nullptr) {
        CFPropertyListRef again = CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListImmutable, nullptr);
        FUZZ_CHECK(again != nullptr && CFEqual(again, value));
        CFRelease(again);
        CFRelease(xml);
      }
      CFRelease(value);
    }
  }
  live.ExpectUnchanged();
  return 0;
}
