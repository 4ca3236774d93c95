/*
 * Exercises CFNumber, CFBoolean and CFData: which storage type a number reports, how values
 * convert, and when objects are equal, hash alike or print as expected. A number is created from a
 * typed C value and read back with CFNumberGetValue, which stores the converted value and returns
 * whether it is exact. Equality and comparison go by numeric value and not by storage type, so the
 * hashes have to agree across types too. ReadAs lets one table of conversions cover differently
 * sized targets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "CFTestSupport.h"
#include "Sandbox.h"

using platform::CFRef;
using testing_support::LeakCheck;

namespace {

TEST(Number, SignedByteFromAnUnsignedByte) {
  LeakCheck leaks;
  const UInt8 byte = 200;
  // The type argument decides how the byte is read: 200 is 0xC8, and as a signed byte that is 200
  // - 256 = -56.
  CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt8Type, &byte));
  ASSERT_NE(number.get(), nullptr);
  SInt32 value = 0;
  EXPECT_TRUE(CFNumberGetValue(number.get(), kCFNumberSInt32Type, &value));
  EXPECT_EQ(value, -56);
  EXPECT_EQ(CFNumberGetType(number.get()), kCFNumberSInt8Type);
  testing::internal::CaptureStderr();
  CFShow(number.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "<CFNumber>{value = -56, type = kCFNumberSInt8Type}\n");

  const double tenth = 0.1;
  // Created with the C type double but shown as kCFNumberFloat64Type, since the number reports its
  // sized storage type.
  CFRef<CFNumberRef> real(CFNumberCreate(nullptr, kCFNumberDoubleType, &tenth));
  testing::internal::CaptureStderr();
  CFShow(real.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "<CFNumber>{value = 0.1, type = kCFNumberFloat64Type}\n");
}

// Reads a value of a sized type back as a double so that one table can cover
// every target type.
double ReadAs(CFNumberType type, const unsigned char* bytes) {
  // memcpy is used because a byte buffer need not be aligned for the wider types. The number of
  // bytes read must match the width CFNumberGetValue wrote for the same type.
  switch (type) {
    case kCFNumberSInt8Type: {
      int8_t v;
      std::memcpy(&v, bytes, 1);
      return v;
    }
    case kCFNumberSInt16Type: {
      int16_t v;
      std::memcpy(&v, bytes, 2);
      return v;
    }
    case kCFNumberSInt32Type:
    case kCFNumberIntType: {
      int32_t v;
      std::memcpy(&v, bytes, 4);
      return v;
    }
    case kCFNumberFloat32Type: {
      float v;
      std::memcpy(&v, bytes, 4);
      return v;
    }
    case kCFNumberFloat64Type: {
      double v;
      std::memcpy(&v, bytes, 8);
      return v;
    }
    // Serves the 64-bit integer targets, such as kCFNumberLongType in the table below. A double
    // holds such values exactly only up to 2^53 in magnitude, so larger expectations would be
    // rounded here.
    default: {
      int64_t v;
      std::memcpy(&v, bytes, 8);
      return static_cast<double>(v);
    }
  }
}

TEST(Number, GetValueReportsLossButStoresTheConvertedValue) {
  LeakCheck leaks;
  // Integers keep their low bits: 300 - 256 = 44 and -40000 + 65536 = 25536. Doubles lose their
  // fraction toward zero, so -2.5 gives -2, and clamp when out of range, so 1e20 gives 2147483647.
  // A Float64 has 53 significant bits, so 2^53 + 1 rounds to 2^53.
  struct Case {
    const char* name;
    // Selects the source: real when true, integer when false. The other field is ignored.
    bool fromFloat;
    int64_t integer;
    double real;
    CFNumberType target;
    double expected;
    // The expected return value of CFNumberGetValue: true only when the target holds the value
    // without loss.
    bool exact;
  } cases[] = {
      {"small int to SInt8", false, 100, 0, kCFNumberSInt8Type, 100, true},
      {"300 wraps in SInt8", false, 300, 0, kCFNumberSInt8Type, 44, false},
      {"-40000 wraps in SInt16", false, -40000, 0, kCFNumberSInt16Type, 25536, false},
      {"SInt16 value to long", false, -5, 0, kCFNumberLongType, -5, true},
      {"2^53+1 to Float64", false, (int64_t{1} << 53) + 1, 0, kCFNumberFloat64Type, 9007199254740992.0, false},
      {"2^24 to Float32", false, int64_t{1} << 24, 0, kCFNumberFloat32Type, 16777216.0, true},
      {"2.5 to SInt32", true, 0, 2.5, kCFNumberSInt32Type, 2, false},
      {"-2.5 to SInt32", true, 0, -2.5, kCFNumberSInt32Type, -2, false},
      {"3.0 to int", true, 0, 3.0, kCFNumberIntType, 3, true},
      {"1e20 clamps in SInt32", true, 0, 1e20, kCFNumberSInt32Type, 2147483647, false},
      {"0.1 to Float32", true, 0, 0.1, kCFNumberFloat32Type, static_cast<double>(0.1f), false},
      {"0.5 to Float32", true, 0, 0.5, kCFNumberFloat32Type, 0.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFRef<CFNumberRef> number(c.fromFloat ? CFNumberCreate(nullptr, kCFNumberFloat64Type, &c.real)
                                          : CFNumberCreate(nullptr, kCFNumberSInt64Type, &c.integer));
    // Eight bytes are enough for the widest target in the table.
    unsigned char bytes[8] = {};
    EXPECT_EQ(CFNumberGetValue(number.get(), c.target, bytes), c.exact);
    // Checked for inexact conversions too, because false reports a loss and does not mean that
    // nothing was stored.
    EXPECT_EQ(ReadAs(c.target, bytes), c.expected);
  }
}

TEST(Number, CTypesMapOntoSizedStorage) {
  LeakCheck leaks;
  // created is the type passed in, and stored is the sized type the number must report afterwards.
  struct Case {
    CFNumberType created;
    CFNumberType stored;
    CFIndex size;
    bool isFloat;
  } cases[] = {
      {kCFNumberCharType, kCFNumberSInt8Type, 1, false},      {kCFNumberShortType, kCFNumberSInt16Type, 2, false},
      {kCFNumberIntType, kCFNumberSInt32Type, 4, false},      {kCFNumberLongType, kCFNumberSInt64Type, 8, false},
      {kCFNumberLongLongType, kCFNumberSInt64Type, 8, false}, {kCFNumberCFIndexType, kCFNumberSInt64Type, 8, false},
      {kCFNumberFloatType, kCFNumberFloat32Type, 4, true},    {kCFNumberDoubleType, kCFNumberFloat64Type, 8, true},
  };
  // All-zero bytes are a valid 0 for each integer and floating type in the table, so one buffer
  // can stand behind every creation.
  const unsigned char zeros[8] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created);
    CFRef<CFNumberRef> number(CFNumberCreate(nullptr, c.created, zeros));
    EXPECT_EQ(CFNumberGetType(number.get()), c.stored);
    EXPECT_EQ(CFNumberGetByteSize(number.get()), c.size);
    EXPECT_EQ(CFNumberIsFloatType(number.get()), c.isFloat);
  }
  // A long is 64 bits on this platform.
  const long big = 0x123456789L;
  CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberLongType, &big));
  long back = 0;
  EXPECT_TRUE(CFNumberGetValue(number.get(), kCFNumberLongType, &back));
  EXPECT_EQ(back, big);
  // An unknown type and a null value pointer are both refused with null, so there is nothing to
  // release.
  EXPECT_EQ(CFNumberCreate(nullptr, 99, zeros), nullptr);
  EXPECT_EQ(CFNumberCreate(nullptr, kCFNumberSInt32Type, nullptr), nullptr);
}

TEST(Number, EqualValuesAreEqualAcrossTypes) {
  LeakCheck leaks;
  const SInt8 five8 = 5;
  const SInt64 five64 = 5;
  const double five = 5.0;
  const double fiveAndHalf = 5.5;
  const SInt32 six = 6;
  CFRef<CFNumberRef> a(CFNumberCreate(nullptr, kCFNumberSInt8Type, &five8));
  CFRef<CFNumberRef> b(CFNumberCreate(nullptr, kCFNumberSInt64Type, &five64));
  CFRef<CFNumberRef> c(CFNumberCreate(nullptr, kCFNumberFloat64Type, &five));
  CFRef<CFNumberRef> d(CFNumberCreate(nullptr, kCFNumberFloat64Type, &fiveAndHalf));
  CFRef<CFNumberRef> e(CFNumberCreate(nullptr, kCFNumberSInt32Type, &six));
  EXPECT_TRUE(CFEqual(a.get(), b.get()));
  EXPECT_TRUE(CFEqual(a.get(), c.get()));
  EXPECT_EQ(CFHash(a.get()), CFHash(b.get()));
  // 5 and 5.0 are equal, so they must hash alike, or a lookup by one would miss the other.
  EXPECT_EQ(CFHash(a.get()), CFHash(c.get()));
  EXPECT_FALSE(CFEqual(a.get(), d.get()));
  EXPECT_FALSE(CFEqual(a.get(), e.get()));
  EXPECT_EQ(CFNumberCompare(a.get(), e.get(), nullptr), kCFCompareLessThan);
  EXPECT_EQ(CFNumberCompare(d.get(), a.get(), nullptr), kCFCompareGreaterThan);
  EXPECT_EQ(CFNumberCompare(c.get(), b.get(), nullptr), kCFCompareEqualTo);
  // Integers beyond double precision stay distinct.
  const SInt64 big = (SInt64{1} << 53) + 1;
  const SInt64 bigNeighbour = SInt64{1} << 53;
  CFRef<CFNumberRef> f(CFNumberCreate(nullptr, kCFNumberSInt64Type, &big));
  CFRef<CFNumberRef> g(CFNumberCreate(nullptr, kCFNumberSInt64Type, &bigNeighbour));
  EXPECT_FALSE(CFEqual(f.get(), g.get()));
}

TEST(Number, UnsignedValuesAboveInt64MaxKeepTheirValue) {
  LeakCheck leaks;
  const UInt64 max = UINT64_MAX;
  // 2^63 is INT64_MAX + 1, the smallest value that SInt64 cannot hold. It is also a power of two,
  // so the double below holds it exactly.
  const UInt64 justAbove = UInt64{1} << 63;
  const UInt64 small = 5;
  const SInt64 minusOne = -1;
  const SInt64 five = 5;
  const SInt64 int64Max = INT64_MAX;
  const double twoTo63 = 0x1p63;
  CFRef<CFNumberRef> unsignedMax(CFNumberCreate(nullptr, kPlatformNumberUInt64Type, &max));
  CFRef<CFNumberRef> above(CFNumberCreate(nullptr, kPlatformNumberUInt64Type, &justAbove));
  CFRef<CFNumberRef> unsignedFive(CFNumberCreate(nullptr, kPlatformNumberUInt64Type, &small));
  CFRef<CFNumberRef> signedMinusOne(CFNumberCreate(nullptr, kCFNumberSInt64Type, &minusOne));
  CFRef<CFNumberRef> signedFive(CFNumberCreate(nullptr, kCFNumberSInt64Type, &five));
  CFRef<CFNumberRef> signedMax(CFNumberCreate(nullptr, kCFNumberSInt64Type, &int64Max));
  CFRef<CFNumberRef> real(CFNumberCreate(nullptr, kCFNumberFloat64Type, &twoTo63));

  EXPECT_EQ(CFNumberGetType(unsignedMax.get()), kPlatformNumberUInt64Type);
  EXPECT_EQ(CFNumberGetByteSize(unsignedMax.get()), 8);
  EXPECT_FALSE(CFNumberIsFloatType(unsignedMax.get()));
  UInt64 back = 0;
  EXPECT_TRUE(CFNumberGetValue(unsignedMax.get(), kPlatformNumberUInt64Type, &back));
  EXPECT_EQ(back, max);
  // No signed type holds it: the converted value is stored, and the loss said.
  SInt64 asSigned = 0;
  EXPECT_FALSE(CFNumberGetValue(unsignedMax.get(), kCFNumberSInt64Type, &asSigned));
  // 2^64 - 1 has all 64 bits set, which reads as -1 in a signed integer.
  EXPECT_EQ(asSigned, -1);
  // No unsigned type holds -1, so a loss is reported. What back receives is not checked, and it is
  // filled again before its next use.
  EXPECT_FALSE(CFNumberGetValue(signedMinusOne.get(), kPlatformNumberUInt64Type, &back));
  // -1 and 2^64 - 1 share their bits but are different numbers.
  EXPECT_FALSE(CFEqual(unsignedMax.get(), signedMinusOne.get()));
  EXPECT_EQ(CFNumberCompare(signedMinusOne.get(), unsignedMax.get(), nullptr), kCFCompareLessThan);
  // Read as signed, the bits of 2^63 would be the lowest SInt64, so the comparison has to know
  // which side is unsigned.
  EXPECT_EQ(CFNumberCompare(above.get(), signedMax.get(), nullptr), kCFCompareGreaterThan);
  EXPECT_TRUE(CFEqual(above.get(), real.get()));
  // Equality between an unsigned integer and a double brings the same duty to hash alike.
  EXPECT_EQ(CFHash(above.get()), CFHash(real.get()));
  // A small unsigned value is an ordinary integer.
  EXPECT_EQ(CFNumberGetType(unsignedFive.get()), kCFNumberSInt64Type);
  EXPECT_TRUE(CFEqual(unsignedFive.get(), signedFive.get()));
  EXPECT_EQ(CFHash(unsignedFive.get()), CFHash(signedFive.get()));
  // A double converts into the unsigned range.
  const double big = 1e19;
  CFRef<CFNumberRef> bigReal(CFNumberCreate(nullptr, kCFNumberFloat64Type, &big));
  // 1e19 lies between 2^63, about 9.22e18, and 2^64, about 1.84e19, and the double holds it
  // exactly, so no loss is reported.
  EXPECT_TRUE(CFNumberGetValue(bigReal.get(), kPlatformNumberUInt64Type, &back));
  EXPECT_EQ(back, 10000000000000000000ull);

  testing::internal::CaptureStderr();
  CFShow(unsignedMax.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "<CFNumber>{value = 18446744073709551615, type = kPlatformNumberUInt64Type}\n");
}

TEST(Boolean, TwoImmortalConstants) {
  LeakCheck leaks;
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
  EXPECT_NE(CFBooleanGetTypeID(), CFNumberGetTypeID());
  EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
  // The count itself is not specified here; the test only asks that it stays the same.
  const CFIndex count = CFGetRetainCount(kCFBooleanTrue);
  CFRelease(CFRetain(kCFBooleanTrue));
  // A release with no matching retain. An ordinary object would lose a reference it still needs,
  // but the constant must ignore it.
  CFRelease(kCFBooleanTrue);
  EXPECT_EQ(CFGetRetainCount(kCFBooleanTrue), count);
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  // A number is not a boolean.
  const SInt32 one = 1;
  CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &one));
  // The cast disguises a number as a boolean. Its value is 1, so false shows that the object's
  // type is checked and its contents are not read as a truth value.
  EXPECT_FALSE(CFBooleanGetValue(reinterpret_cast<CFBooleanRef>(number.get())));
}

TEST(Data, BytesAppendAndCompare) {
  LeakCheck leaks;
  // Contains a zero byte on purpose for the length checks: data treated as a C string would end
  // after two bytes.
  const UInt8 bytes[] = {0x04, 0xE4, 0x00, 0x18};
  CFRef<CFDataRef> data(CFDataCreate(nullptr, bytes, sizeof bytes));
  ASSERT_EQ(CFDataGetLength(data.get()), 4);
  EXPECT_EQ(std::memcmp(CFDataGetBytePtr(data.get()), bytes, 4), 0);
  UInt8 middle[2] = {};
  // A range is a location and a length, so (1, 2) copies the second and third bytes.
  CFDataGetBytes(data.get(), CFRangeMake(1, 2), middle);
  EXPECT_EQ(middle[0], 0xE4);
  EXPECT_EQ(middle[1], 0x00);

  // The capacity 0 sets no limit, so the appends below can grow it.
  CFRef<CFMutableDataRef> built(CFDataCreateMutable(nullptr, 0));
  EXPECT_EQ(CFDataGetLength(built.get()), 0);
  EXPECT_FALSE(CFEqual(built.get(), data.get()));
  CFDataAppendBytes(built.get(), bytes, 2);
  CFDataAppendBytes(built.get(), bytes + 2, 2);
  // Mutable and immutable data are equal when their bytes are, however the bytes were added. They
  // share one type ID as well, as checked below.
  EXPECT_TRUE(CFEqual(built.get(), data.get()));
  EXPECT_EQ(CFHash(built.get()), CFHash(data.get()));
  EXPECT_EQ(CFGetTypeID(built.get()), CFDataGetTypeID());
  testing::internal::CaptureStderr();
  CFShow(data.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "<CFData>{length = 4, bytes = 0x04e40018}\n");
}

}  // namespace
