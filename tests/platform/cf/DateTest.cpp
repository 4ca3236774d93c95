#include <gtest/gtest.h>

#include <cmath>

#include "CFTestSupport.h"
#include "Sandbox.h"

using cf_test::Owned;
using testing_support::LeakCheck;

namespace {

TEST(Date, HoldsItsInstantExactlyAndCountsAsALiveObject) {
  LeakCheck leaks;
  const long before = PlatformLiveCount(PlatformResourceKind::CFObjects);
  {
    Owned<CFDateRef> date(CFDateCreate(nullptr, 0.123456789));
    ASSERT_NE(date.get(), nullptr);
    EXPECT_EQ(PlatformLiveCount(PlatformResourceKind::CFObjects), before + 1);
    EXPECT_EQ(CFGetTypeID(date), CFDateGetTypeID());
    EXPECT_NE(CFDateGetTypeID(), CFNumberGetTypeID());
    EXPECT_EQ(CFDateGetAbsoluteTime(date), 0.123456789);
  }
  EXPECT_EQ(PlatformLiveCount(PlatformResourceKind::CFObjects), before);
  EXPECT_EQ(CFDateGetAbsoluteTime(nullptr), 0);
  // Any other object is not a date.
  Owned<CFStringRef> text(cf_test::Str("2001"));
  EXPECT_EQ(CFDateGetAbsoluteTime(reinterpret_cast<CFDateRef>(text.get())), 0);
}

TEST(Date, EqualInstantsAreEqualAndHashAlike) {
  LeakCheck leaks;
  Owned<CFDateRef> a(CFDateCreate(nullptr, 700000000.5));
  Owned<CFDateRef> b(CFDateCreate(nullptr, 700000000.5));
  Owned<CFDateRef> later(CFDateCreate(nullptr, 700000000.75));
  Owned<CFDateRef> zero(CFDateCreate(nullptr, 0.0));
  Owned<CFDateRef> negativeZero(CFDateCreate(nullptr, -0.0));
  EXPECT_TRUE(CFEqual(a, b));
  EXPECT_EQ(CFHash(a), CFHash(b));
  EXPECT_FALSE(CFEqual(a, later));
  EXPECT_TRUE(CFEqual(zero, negativeZero));
  EXPECT_EQ(CFHash(zero), CFHash(negativeZero));
  // A number with the same value is not a date.
  const double value = 0;
  Owned<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberFloat64Type, &value));
  EXPECT_FALSE(CFEqual(zero, number));
}

TEST(Date, ShowPrintsTheCalendarDateInUtc) {
  LeakCheck leaks;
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
  for (const Case& c : cases) {
    Owned<CFDateRef> date(CFDateCreate(nullptr, c.time));
    testing::internal::CaptureStderr();
    CFShow(date);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.shown);
  }
}

}  // namespace
