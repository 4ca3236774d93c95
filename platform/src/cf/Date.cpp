#include <CoreFoundation/CFDate.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cf/Ref.h"

const CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;

namespace {

struct DateObject : CFObject {
  explicit DateObject(CFAbsoluteTime at) : CFObject(TypeID()), time(at) {}

  static CFTypeID TypeID() {
    static const CFTypeID id = platform::RegisterType("CFDate");
    return id;
  }
  // Two dates are equal when they name the same instant; the comparison is
  // exact, as the value is the instant.
  bool Equal(const CFObject& other) const override { return time == static_cast<const DateObject&>(other).time; }
  CFHashCode Hash() const override {
    // Equal instants hash alike: 0 and -0 are the same instant.
    if (time == 0) return 0;
    uint64_t bits = 0;
    std::memcpy(&bits, &time, sizeof bits);
    return static_cast<CFHashCode>(bits ^ (bits >> 29));
  }
  std::string Describe() const override;

  const CFAbsoluteTime time;
};

std::string DateObject::Describe() const {
  char text[128];
  const double unixSeconds = std::floor(time + kCFAbsoluteTimeIntervalSince1970);
  // Beyond what a calendar date can show (or not a number), only the number
  // is printed.
  if (std::isfinite(unixSeconds) && std::fabs(unixSeconds) < 1e15) {
    const auto seconds = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    char calendar[64];
    if (gmtime_r(&seconds, &utc) != nullptr &&
        std::strftime(calendar, sizeof calendar, "%Y-%m-%d %H:%M:%S +0000", &utc) > 0) {
      std::snprintf(text, sizeof text, "<CFDate>{value = %s, absolute time = %.17g}", calendar, time);
      return text;
    }
  }
  std::snprintf(text, sizeof text, "<CFDate>{absolute time = %.17g}", time);
  return text;
}

}  // namespace

CFTypeID CFDateGetTypeID(void) { return DateObject::TypeID(); }

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) {
  return platform::ToRef<CFDateRef>(platform::New<DateObject>(at));
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate) {
  const DateObject* date = platform::Cast<DateObject>(theDate);
  return date == nullptr ? 0 : date->time;
}
