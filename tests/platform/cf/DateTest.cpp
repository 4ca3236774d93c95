/*
 * Checks CFDate as a counted object, as a value with equality and hash, and as text printed by
 * CFShow. A date is created from seconds relative to the start of 2001 in UTC, and the tests read
 * that double back, compare it or format it. LeakCheck comes first in each test, so the date
 * holders end before it does.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "CFTestSupport.h"
#include "Sandbox.h"

using platform::CFRef;
using testing_support::LeakCheck;

namespace {

TEST(Date, HoldsItsInstantExactlyAndCountsAsALiveObject) {
  LeakCheck leaks;
  // The live count is compared with this starting value, because other CF objects may already
  // exist.
  const long before = PlatformLiveCount(PlatformResourceKind::CFObjects);
  {
    CFRef<CFDateRef> date(CFDateCreate(nullptr, 0.123456789));
    ASSERT_NE(date.get(), nullptr);
    EXPECT_EQ(PlatformLiveCount(PlatformResourceKind::CFObjects), before + 1);
    EXPECT_EQ(CFGetTypeID(date.get()), CFDateGetTypeID());
    EXPECT_NE(CFDateGetTypeID(), CFNumberGetTypeID());
    EXPECT_EQ(CFDateGetAbsoluteTime(date.get()), 0.123456789);
  }
  EXPECT_EQ(PlatformLiveCount(PlatformResourceKind::CFObjects), before);
  EXPECT_EQ(CFDateGetAbsoluteTime(nullptr), 0);
  // Any other object is not a date.
  CFRef<CFStringRef> text(cf_test::Str("2001"));
  EXPECT_EQ(CFDateGetAbsoluteTime(reinterpret_cast<CFDateRef>(text.get())), 0);
}

TEST(Date, EqualInstantsAreEqualAndHashAlike) {
  LeakCheck leaks;
  CFRef<CFDateRef> a(CFDateCreate(nullptr, 700000000.5));
  CFRef<CFDateRef> b(CFDateCreate(nullptr, 700000000.5));
  CFRef<CFDateRef> later(CFDateCreate(nullptr, 700000000.75));
  // The two zeros compare equal but differ in the sign bit, so hashing the raw bytes would break
  // the rule that equal objects hash alike.
  CFRef<CFDateRef> zero(CFDateCreate(nullptr, 0.0));
  CFRef<CFDateRef> negativeZero(CFDateCreate(nullptr, -0.0));
  EXPECT_TRUE(CFEqual(a.get(), b.get()));
  EXPECT_EQ(CFHash(a.get()), CFHash(b.get()));
  EXPECT_FALSE(CFEqual(a.get(), later.get()));
  EXPECT_TRUE(CFEqual(zero.get(), negativeZero.get()));
  EXPECT_EQ(CFHash(zero.get()), CFHash(negativeZero.get()));
  // A number with the same value is not a date.
  const double value = 0;
  CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberFloat64Type, &value));
  EXPECT_FALSE(CFEqual(zero.get(), number.get()));
}

TEST(Date, ShowPrintsTheCalendarDateInUtc) {
  LeakCheck leaks;
  // From 1970 to 2001 there are 31 * 365 + 8 leap days = 11323 days, times 86400 seconds.
  EXPECT_EQ(kCFAbsoluteTimeIntervalSince1970, 978307200.0);
  struct Case {
    double time;
    const char* shown;
  } cases[] = {
      {0, "<CFDate>{value = 2001-01-01 00:00:00 +0000, absolute time = 0}\n"},
      {-978307200, "<CFDate>{value = 1970-01-01 00:00:00 +0000, absolute time = -978307200}\n"},
      // The second an instant falls in, also before 1970.
      {-1e9 - 0.5, "<CFDate>{value = 1969-04-24 22:13:19 +0000, absolute time = -1000000000.5}\n"},
      {std::nan(""), "<CFDate>{absolute time = nan}\n"},
  };
  // For -1000000000.5 the seconds must be rounded down, giving 22:13:19; cutting the fraction
  // toward zero would print 22:13:20.
  for (const Case& c : cases) {
    CFRef<CFDateRef> date(CFDateCreate(nullptr, c.time));
    testing::internal::CaptureStderr();
    CFShow(date.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.shown);
  }
}

}  // namespace
