/*
 * Implements CFNumber as an immutable object holding either a 128-bit integer or a double,
 * together with a sized type that tells which of the two counts. Creation maps the requested type
 * through SizedType and copies the raw bytes in; reading maps it the same way and converts through
 * StoreInteger or StoreFloat, which report whether the value survived exactly. Equality, hashing
 * and ordering work across types, so an integer and a double of the same value can match.
 */
#include <CoreFoundation/CFNumber.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "cf/Ref.h"

namespace {

// Wide enough for every integer a number holds, signed 64-bit values and
// unsigned ones above INT64_MAX alike, so that comparisons need no cases.
__extension__ typedef __int128 Integer;

// A number keeps its value as an integer or a double, with the sized type it
// was created as (the C-named types map onto the sized ones).
struct NumberObject : CFObject {
  // The field that the type does not select is passed as zero by CFNumberCreate and must not be
  // read as the value.
  NumberObject(CFNumberType sizedType, Integer integer, double real)
      : CFObject(TypeID()), type(sizedType), intValue(integer), floatValue(real) {}

  static CFTypeID TypeID() {
    static const CFTypeID id = platform::RegisterType("CFNumber");
    return id;
  }
  bool IsFloat() const { return type == kCFNumberFloat32Type || type == kCFNumberFloat64Type; }

  bool Equal(const CFObject& other) const override;
  CFHashCode Hash() const override;
  std::string Describe() const override;

  const CFNumberType type;
  const Integer intValue;
  const double floatValue;
};

const NumberObject* Get(CFNumberRef ref) { return platform::Cast<NumberObject>(ref); }

// The sized type of a number type, or 0 when the type is unknown.
CFNumberType SizedType(CFNumberType type) {
  // The C long types and CFIndex count as 64-bit, so a pointer passed with one of them must refer
  // to 8 bytes.
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
      return kCFNumberSInt64Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      return kCFNumberFloat64Type;
    case kPlatformNumberUInt64Type:
      return kPlatformNumberUInt64Type;
    default:
      return 0;
  }
}

// Expects a type that SizedType has already mapped; the default covers the remaining one, Float64.
const char* TypeName(CFNumberType sized) {
  switch (sized) {
    case kCFNumberSInt8Type:
      return "kCFNumberSInt8Type";
    case kCFNumberSInt16Type:
      return "kCFNumberSInt16Type";
    case kCFNumberSInt32Type:
      return "kCFNumberSInt32Type";
    case kCFNumberSInt64Type:
      return "kCFNumberSInt64Type";
    case kCFNumberFloat32Type:
      return "kCFNumberFloat32Type";
    case kPlatformNumberUInt64Type:
      return "kPlatformNumberUInt64Type";
    default:
      return "kCFNumberFloat64Type";
  }
}

// Whether a double holds exactly an integer in the range a number's integer
// can hold.
bool IsExactInteger(double value) {
  // Both bounds are powers of two and thus exact as doubles. The upper one is excluded because
  // 2^64 no longer fits 64 bits; 1.5, infinities and NaN fail too.
  return std::isfinite(value) && std::trunc(value) == value && value >= -0x1p63 && value < 0x1p64;
}

bool NumberObject::Equal(const CFObject& other) const {
  const auto& that = static_cast<const NumberObject&>(other);
  // Two integers compare without rounding, whatever their sized types.
  if (!IsFloat() && !that.IsFloat()) return intValue == that.intValue;
  const double a = IsFloat() ? floatValue : static_cast<double>(intValue);
  const double b = that.IsFloat() ? that.floatValue : static_cast<double>(that.intValue);
  if (a != b) return false;
  // A 64-bit integer may round when widened to double; compare exactly then.
  if (!IsFloat() && IsExactInteger(b)) return intValue == static_cast<Integer>(b);
  if (!that.IsFloat() && IsExactInteger(a)) return that.intValue == static_cast<Integer>(a);
  return true;
}

CFHashCode NumberObject::Hash() const {
  // Equal numbers must hash alike whatever their type, so integral values
  // hash as integers.
  if (!IsFloat()) return static_cast<CFHashCode>(intValue);
  if (IsExactInteger(floatValue)) return static_cast<CFHashCode>(static_cast<Integer>(floatValue));
  uint64_t bits = 0;
  std::memcpy(&bits, &floatValue, sizeof bits);
  // Simple fractions such as 0.5 have zeros in the low bits, so the shift brings higher bits down
  // into them.
  return static_cast<CFHashCode>(bits ^ (bits >> 29));
}

std::string NumberObject::Describe() const {
  char text[128];
  if (IsFloat()) {
    // The shortest of the usual precisions that reads back as the same value.
    char value[40];
    // 0.1 stops at 6 digits, while one third needs 17. NaN never equals itself, so it runs through
    // all three and keeps the last text.
    for (int precision : {6, 15, 17}) {
      std::snprintf(value, sizeof value, "%.*g", precision, floatValue);
      if (std::strtod(value, nullptr) == floatValue) break;
    }
    std::snprintf(text, sizeof text, "<CFNumber>{value = %s, type = %s}", value, TypeName(type));
  } else if (intValue < 0) {
    std::snprintf(text, sizeof text, "<CFNumber>{value = %lld, type = %s}", static_cast<long long>(intValue),
                  TypeName(type));
  } else {
    std::snprintf(text, sizeof text, "<CFNumber>{value = %llu, type = %s}", static_cast<unsigned long long>(intValue),
                  TypeName(type));
  }
  return text;
}

// Writes a value even when the conversion loses something; the result only says whether it was
// exact. As int8_t, 3.7 stores 3 and 300.0 stores 127, both returning false.
template <typename T>
bool StoreInteger(const NumberObject& number, void* out) {
  T value{};
  bool exact = false;
  if (number.IsFloat()) {
    const double real = number.floatValue;
    constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
    // For 64-bit types the maximum rounds up to a power of two that does not fit, so the test
    // below must be >= to keep that value away from the cast.
    constexpr double high = static_cast<double>(std::numeric_limits<T>::max());
    // Out-of-range values are clamped rather than converted, which would be
    // undefined; NaN becomes 0.
    if (std::isnan(real)) {
      value = 0;
    } else if (real <= low) {
      value = std::numeric_limits<T>::min();
    } else if (real >= high) {
      value = std::numeric_limits<T>::max();
    } else {
      value = static_cast<T>(real);
    }
    exact = !std::isnan(real) && static_cast<double>(value) == real && real >= low && real <= high;
  } else {
    // Integers are cut to the low bits, not clamped: 300 as int8_t becomes 44, and widening it
    // back reveals the loss.
    value = static_cast<T>(number.intValue);
    exact = static_cast<Integer>(value) == number.intValue;
  }
  // Copying bytes puts no alignment demand on the caller's buffer.
  std::memcpy(out, &value, sizeof value);
  return exact;
}

// The counterpart for floating targets. Integer 16777217 as float becomes 16777216 and returns
// false, as does double 0.1, while 0.5 is exact.
template <typename T>
bool StoreFloat(const NumberObject& number, void* out) {
  T value{};
  bool exact = false;
  if (number.IsFloat()) {
    value = static_cast<T>(number.floatValue);
    // NaN needs its own test since it never compares equal, even when it was carried over intact.
    exact = static_cast<double>(value) == number.floatValue || std::isnan(number.floatValue);
  } else {
    value = static_cast<T>(number.intValue);
    const long double back = static_cast<long double>(value);
    exact = back == static_cast<long double>(number.intValue);
  }
  std::memcpy(out, &value, sizeof value);
  return exact;
}

}  // namespace

CFTypeID CFNumberGetTypeID(void) { return NumberObject::TypeID(); }

// Reads as many bytes as the sized type has, so the type must match what valuePtr refers to. An
// unknown type or a null pointer gives null.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
  const CFNumberType sized = SizedType(theType);
  if (sized == 0 || valuePtr == nullptr) return nullptr;
  Integer integer = 0;
  double real = 0;
  CFNumberType stored = sized;
  switch (sized) {
    case kCFNumberSInt8Type: {
      int8_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      integer = v;  // NOLINT(bugprone-signed-char-misuse): an SInt8 is signed, so its sign extends on purpose.
      break;
    }
    case kCFNumberSInt16Type: {
      int16_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      integer = v;
      break;
    }
    case kCFNumberSInt32Type: {
      int32_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      integer = v;
      break;
    }
    case kCFNumberSInt64Type: {
      int64_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      integer = v;
      break;
    }
    case kPlatformNumberUInt64Type: {
      uint64_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      integer = v;
      // A value a signed 64-bit integer holds is an ordinary integer, equal
      // to and typed like the same value created signed.
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) stored = kCFNumberSInt64Type;
      break;
    }
    case kCFNumberFloat32Type: {
      float v;
      std::memcpy(&v, valuePtr, sizeof v);
      real = v;
      break;
    }
    // Only Float64 gets here, as unknown types were turned away at the top.
    default: {
      double v;
      std::memcpy(&v, valuePtr, sizeof v);
      real = v;
      break;
    }
  }
  return platform::ToRef<CFNumberRef>(platform::New<NumberObject>(stored, integer, real));
}

// Reports the stored sized type, not the one passed in: a number created as kCFNumberIntType
// answers kCFNumberSInt32Type.
CFNumberType CFNumberGetType(CFNumberRef number) {
  const NumberObject* object = Get(number);
  return object == nullptr ? 0 : object->type;
}

// A null number has type 0 and so falls to the default size of 0.
CFIndex CFNumberGetByteSize(CFNumberRef number) {
  switch (CFNumberGetType(number)) {
    case kCFNumberSInt8Type:
      return 1;
    case kCFNumberSInt16Type:
      return 2;
    case kCFNumberSInt32Type:
    case kCFNumberFloat32Type:
      return 4;
    case kCFNumberSInt64Type:
    case kCFNumberFloat64Type:
    case kPlatformNumberUInt64Type:
      return 8;
    default:
      return 0;
  }
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  const NumberObject* object = Get(number);
  return object != nullptr && object->IsFloat();
}

// False has two meanings: with bad arguments nothing is written, but after an inexact conversion
// the buffer holds the converted value. Its size must suit theType, not the number's own type.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  const NumberObject* object = Get(number);
  const CFNumberType sized = SizedType(theType);
  if (object == nullptr || sized == 0 || valuePtr == nullptr) return false;
  switch (sized) {
    case kCFNumberSInt8Type:
      return StoreInteger<int8_t>(*object, valuePtr);
    case kCFNumberSInt16Type:
      return StoreInteger<int16_t>(*object, valuePtr);
    case kCFNumberSInt32Type:
      return StoreInteger<int32_t>(*object, valuePtr);
    case kCFNumberSInt64Type:
      return StoreInteger<int64_t>(*object, valuePtr);
    case kPlatformNumberUInt64Type:
      return StoreInteger<uint64_t>(*object, valuePtr);
    case kCFNumberFloat32Type:
      return StoreFloat<float>(*object, valuePtr);
    default:
      return StoreFloat<double>(*object, valuePtr);
  }
}

CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber, void*) {
  const NumberObject* a = Get(number);
  const NumberObject* b = Get(otherNumber);
  // Null sorts before any number, and two nulls are equal.
  if (a == nullptr || b == nullptr)
    return a == b ? kCFCompareEqualTo : (a == nullptr ? kCFCompareLessThan : kCFCompareGreaterThan);
  // The wide integer type lets -1 compare as less than UINT64_MAX, where a 64-bit unsigned
  // comparison would reverse them.
  if (!a->IsFloat() && !b->IsFloat()) {
    return a->intValue < b->intValue   ? kCFCompareLessThan
           : a->intValue > b->intValue ? kCFCompareGreaterThan
                                       : kCFCompareEqualTo;
  }
  // With a double on either side both are widened, so integer 2 compares as less than 2.5 instead
  // of the fraction being cut off.
  const long double x = a->IsFloat() ? a->floatValue : static_cast<long double>(a->intValue);
  const long double y = b->IsFloat() ? b->floatValue : static_cast<long double>(b->intValue);
  return x < y ? kCFCompareLessThan : x > y ? kCFCompareGreaterThan : kCFCompareEqualTo;
}
