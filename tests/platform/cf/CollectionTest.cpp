#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CFTestSupport.h"
#include "Sandbox.h"
#include "cf/Strings.h"

using cf_test::Owned;
using cf_test::Str;
using testing_support::LeakCheck;

namespace {

std::vector<std::string> Texts(CFArrayRef array) {
  std::vector<std::string> texts;
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    texts.push_back(platform::Utf8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, i))));
  }
  return texts;
}

std::vector<std::string> Keys(CFDictionaryRef dict) {
  std::vector<const void*> keys(CFDictionaryGetCount(dict));
  CFDictionaryGetKeysAndValues(dict, keys.data(), nullptr);
  std::vector<std::string> texts;
  for (const void* key : keys) texts.push_back(platform::Utf8(static_cast<CFStringRef>(key)));
  return texts;
}

CFComparisonResult CompareLocalized(const void* a, const void* b, void*) {
  return CFStringCompare(static_cast<CFStringRef>(a), static_cast<CFStringRef>(b), kCFCompareLocalized);
}

TEST(Array, TypeCallbacksRetainWhatTheArrayHolds) {
  LeakCheck leaks;
  Owned<CFStringRef> name(Str("Preview"));
  {
    const void* values[] = {name.get(), name.get()};
    Owned<CFArrayRef> array(CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks));
    EXPECT_EQ(CFGetRetainCount(name), 3);
    Owned<CFMutableArrayRef> copy(CFArrayCreateMutableCopy(nullptr, 0, array));
    EXPECT_EQ(CFGetRetainCount(name), 5);
    CFArrayRemoveValueAtIndex(copy, 0);
    EXPECT_EQ(CFGetRetainCount(name), 4);
    // Setting a slot to the value it already holds must not free it on the way.
    CFArraySetValueAtIndex(copy, 0, CFArrayGetValueAtIndex(copy, 0));
    EXPECT_EQ(CFGetRetainCount(name), 4);
    CFArrayRemoveAllValues(copy);
    EXPECT_EQ(CFGetRetainCount(name), 3);
  }
  EXPECT_EQ(CFGetRetainCount(name), 1);
}

TEST(Array, NullCallbacksHoldRawPointers) {
  LeakCheck leaks;
  int a = 1, b = 2, c = 1;
  Owned<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, nullptr));
  CFArrayAppendValue(array, &a);
  CFArrayAppendValue(array, &b);
  EXPECT_EQ(CFArrayGetCount(array), 2);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 1), &b);
  // Without an equal callback only the very pointer matches.
  EXPECT_TRUE(CFArrayContainsValue(array, CFRangeMake(0, 2), &a));
  EXPECT_FALSE(CFArrayContainsValue(array, CFRangeMake(0, 2), &c));
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 2), nullptr);
}

TEST(Array, EditingOperationsKeepOrder) {
  LeakCheck leaks;
  Owned<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  Owned<CFStringRef> b(Str("b"));
  CFArrayAppendValue(array, CFSTR("a"));
  CFArrayAppendValue(array, CFSTR("c"));
  CFArrayInsertValueAtIndex(array, 1, b);
  CFArrayInsertValueAtIndex(array, 3, CFSTR("d"));
  EXPECT_EQ(Texts(array), (std::vector<std::string>{"a", "b", "c", "d"}));
  CFArraySetValueAtIndex(array, 0, CFSTR("A"));
  CFArrayRemoveValueAtIndex(array, 2);
  EXPECT_EQ(Texts(array), (std::vector<std::string>{"A", "b", "d"}));
  CFArrayRemoveValueAtIndex(array, 7);  // out of range: nothing happens
  EXPECT_EQ(CFArrayGetCount(array), 3);

  // Lookups compare with CFEqual, not identity.
  Owned<CFStringRef> equalToB(Str("b"));
  EXPECT_EQ(CFArrayGetFirstIndexOfValue(array, CFRangeMake(0, 3), equalToB), 1);
  EXPECT_EQ(CFArrayGetFirstIndexOfValue(array, CFRangeMake(2, 1), equalToB), kCFNotFound);
  const void* values[2] = {};
  CFArrayGetValues(array, CFRangeMake(1, 2), values);
  EXPECT_EQ(values[0], b.get());
  std::string joined;
  CFArrayApplyFunction(
      array, CFRangeMake(0, 3),
      [](const void* value, void* context) {
        *static_cast<std::string*>(context) += platform::Utf8(static_cast<CFStringRef>(value));
      },
      &joined);
  EXPECT_EQ(joined, "Abd");
}

TEST(Array, CopiesAreIndependentAndEqualByContent) {
  LeakCheck leaks;
  const void* values[] = {CFSTR("alpha"), CFSTR("Beta")};
  Owned<CFArrayRef> original(CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks));
  Owned<CFMutableArrayRef> copy(CFArrayCreateMutableCopy(nullptr, 0, original));
  Owned<CFArrayRef> frozen(CFArrayCreateCopy(nullptr, copy));
  EXPECT_TRUE(CFEqual(original, copy));
  CFArrayAppendValue(copy, CFSTR("Zeta"));
  EXPECT_EQ(CFArrayGetCount(original), 2);
  EXPECT_EQ(CFArrayGetCount(frozen), 2);
  EXPECT_FALSE(CFEqual(original, copy));
  EXPECT_TRUE(CFEqual(original, frozen));
  const void* swapped[] = {CFSTR("Beta"), CFSTR("alpha")};
  Owned<CFArrayRef> reordered(CFArrayCreate(nullptr, swapped, 2, &kCFTypeArrayCallBacks));
  EXPECT_FALSE(CFEqual(original, reordered));
}

TEST(Array, LocalizedSortPutsAlphaBeforeBetaBeforeZeta) {
  LeakCheck leaks;
  Owned<CFMutableArrayRef> names(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (const char* name : {"Zeta", "alpha", "Beta"}) {
    Owned<CFStringRef> string(Str(name));
    CFArrayAppendValue(names, string);
  }
  CFArraySortValues(names, CFRangeMake(0, CFArrayGetCount(names)), CompareLocalized, nullptr);
  EXPECT_EQ(Texts(names), (std::vector<std::string>{"alpha", "Beta", "Zeta"}));
}

TEST(Array, SortIsStableAndLimitedToItsRange) {
  LeakCheck leaks;
  // Values are distinct objects; equal keys must keep their relative order.
  struct Item {
    int key;
    int id;
  } items[] = {{3, 0}, {1, 1}, {2, 2}, {1, 3}, {3, 4}, {2, 5}, {1, 6}, {0, 7}};
  Owned<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, nullptr));
  for (const Item& item : items) CFArrayAppendValue(array, &item);
  auto byKey = [](const void* a, const void* b, void* context) {
    ++*static_cast<int*>(context);
    const int x = static_cast<const Item*>(a)->key;
    const int y = static_cast<const Item*>(b)->key;
    return x < y ? kCFCompareLessThan : x > y ? kCFCompareGreaterThan : kCFCompareEqualTo;
  };
  int calls = 0;
  CFArraySortValues(array, CFRangeMake(0, 7), byKey, &calls);
  EXPECT_GT(calls, 0) << "the context reaches the comparator";
  std::vector<int> ids;
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
    ids.push_back(static_cast<const Item*>(CFArrayGetValueAtIndex(array, i))->id);
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 6, 2, 5, 0, 4, 7}));  // the last item is outside the range
}

TEST(Dictionary, IterationFollowsInsertionOrder) {
  LeakCheck leaks;
  Owned<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  for (const char* key : {"ApplicationName", "ApplicationLocation", "ApplicationSignature", "ApplicationTWAINType"}) {
    Owned<CFStringRef> string(Str(key));
    CFDictionarySetValue(dict, string, kCFBooleanTrue);
  }
  EXPECT_EQ(Keys(dict), (std::vector<std::string>{"ApplicationName", "ApplicationLocation", "ApplicationSignature",
                                                  "ApplicationTWAINType"}));
  // Replacing keeps the place; removing and adding again moves to the end.
  CFDictionarySetValue(dict, CFSTR("ApplicationName"), kCFBooleanFalse);
  CFDictionaryRemoveValue(dict, CFSTR("ApplicationLocation"));
  CFDictionaryAddValue(dict, CFSTR("ApplicationLocation"), kCFBooleanFalse);
  EXPECT_EQ(Keys(dict), (std::vector<std::string>{"ApplicationName", "ApplicationSignature", "ApplicationTWAINType",
                                                  "ApplicationLocation"}));
  std::vector<std::string> applied;
  CFDictionaryApplyFunction(
      dict,
      [](const void* key, const void*, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(platform::Utf8(static_cast<CFStringRef>(key)));
      },
      &applied);
  EXPECT_EQ(applied, Keys(dict));
}

TEST(Dictionary, AddReplaceAndSetDifferOnPresentAndAbsentKeys) {
  LeakCheck leaks;
  Owned<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionaryReplaceValue(dict, CFSTR("k"), kCFBooleanTrue);
  EXPECT_FALSE(CFDictionaryContainsKey(dict, CFSTR("k")));
  CFDictionaryAddValue(dict, CFSTR("k"), kCFBooleanTrue);
  CFDictionaryAddValue(dict, CFSTR("k"), kCFBooleanFalse);
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("k")), kCFBooleanTrue);
  CFDictionaryReplaceValue(dict, CFSTR("k"), kCFBooleanFalse);
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("k")), kCFBooleanFalse);
  EXPECT_EQ(CFDictionaryGetCount(dict), 1);

  // Lookups find equal keys, not only the same object.
  Owned<CFStringRef> equalKey(Str("k"));
  const void* value = nullptr;
  EXPECT_TRUE(CFDictionaryGetValueIfPresent(dict, equalKey, &value));
  EXPECT_EQ(value, kCFBooleanFalse);
  value = kCFBooleanTrue;
  EXPECT_FALSE(CFDictionaryGetValueIfPresent(dict, CFSTR("absent"), &value));
  EXPECT_EQ(value, kCFBooleanTrue) << "output changed on failure";
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("absent")), nullptr);
  CFDictionaryRemoveAllValues(dict);
  EXPECT_EQ(CFDictionaryGetCount(dict), 0);
}

TEST(Dictionary, MutableCopyIsIndependentAndSharesValues) {
  LeakCheck leaks;
  const SInt16 twain = 2;
  Owned<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt16Type, &twain));
  const void* keys[] = {CFSTR("OpName"), CFSTR("ApplicationTWAINType")};
  const void* values[] = {CFSTR("Preview.app"), number.get()};
  Owned<CFDictionaryRef> entry(
      CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  EXPECT_EQ(CFGetRetainCount(number), 2);
  {
    Owned<CFMutableDictionaryRef> copy(CFDictionaryCreateMutableCopy(nullptr, 0, entry));
    EXPECT_EQ(CFGetRetainCount(number), 3);
    EXPECT_TRUE(CFEqual(copy, entry));
    CFDictionarySetValue(copy, CFSTR("ApplicationName"), CFSTR("Preview"));
    EXPECT_EQ(CFDictionaryGetCount(entry), 2);
    EXPECT_FALSE(CFEqual(copy, entry));
    EXPECT_EQ(CFDictionaryGetValue(copy, CFSTR("OpName")), CFSTR("Preview.app"));  // other keys survive
    Owned<CFDictionaryRef> frozen(CFDictionaryCreateCopy(nullptr, copy));
    EXPECT_TRUE(CFEqual(frozen, copy));
  }
  EXPECT_EQ(CFGetRetainCount(number), 2);
}

TEST(Dictionary, EqualityIgnoresOrderAndComparesValues) {
  LeakCheck leaks;
  const void* keys[] = {CFSTR("a"), CFSTR("b")};
  const void* reversedKeys[] = {CFSTR("b"), CFSTR("a")};
  const void* values[] = {kCFBooleanTrue, kCFBooleanFalse};
  const void* reversedValues[] = {kCFBooleanFalse, kCFBooleanTrue};
  Owned<CFDictionaryRef> one(
      CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  Owned<CFDictionaryRef> other(CFDictionaryCreate(nullptr, reversedKeys, reversedValues, 2,
                                                  &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  Owned<CFDictionaryRef> different(CFDictionaryCreate(nullptr, keys, reversedValues, 2, &kCFTypeDictionaryKeyCallBacks,
                                                      &kCFTypeDictionaryValueCallBacks));
  EXPECT_TRUE(CFEqual(one, other));
  EXPECT_EQ(CFHash(one), CFHash(other));
  EXPECT_FALSE(CFEqual(one, different));

  // Arrays of equal dictionaries are equal: the shape of a preference list.
  const void* list1[] = {one.get()};
  const void* list2[] = {other.get()};
  Owned<CFArrayRef> a(CFArrayCreate(nullptr, list1, 1, &kCFTypeArrayCallBacks));
  Owned<CFArrayRef> b(CFArrayCreate(nullptr, list2, 1, &kCFTypeArrayCallBacks));
  EXPECT_TRUE(CFEqual(a, b));
}

TEST(Dictionary, CopyStringKeysDoNotFollowLaterChangesOfTheKey) {
  LeakCheck leaks;
  Owned<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFCopyStringDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  Owned<CFMutableStringRef> key(CFStringCreateMutable(nullptr, 0));
  CFStringAppendCString(key, "Size", kCFStringEncodingASCII);
  CFDictionarySetValue(dict, key, kCFBooleanTrue);
  CFStringAppendCString(key, "Changed", kCFStringEncodingASCII);
  EXPECT_TRUE(CFDictionaryContainsKey(dict, CFSTR("Size")));
  EXPECT_FALSE(CFDictionaryContainsKey(dict, CFSTR("SizeChanged")));
  EXPECT_EQ(CFGetRetainCount(key), 1);
}

TEST(Collections, ShowPrintsEveryElement) {
  LeakCheck leaks;
  const SInt32 answer = 42;
  Owned<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &answer));
  const void* keys[] = {CFSTR("OpName"), CFSTR("ApplicationTWAINType")};
  const void* values[] = {CFSTR("Preview.app"), number.get()};
  Owned<CFDictionaryRef> entry(
      CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  const void* items[] = {entry.get(), CFSTR("Image Editor")};
  Owned<CFArrayRef> list(CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks));
  testing::internal::CaptureStderr();
  CFShow(list);
  const std::string shown = testing::internal::GetCapturedStderr();
  for (const char* part : {"count = 2", "OpName = Preview.app", "value = 42", "Image Editor"}) {
    EXPECT_NE(shown.find(part), std::string::npos) << part << " missing from:\n" << shown;
  }
  EXPECT_LT(shown.find("OpName"), shown.find("ApplicationTWAINType"));
}

}  // namespace
