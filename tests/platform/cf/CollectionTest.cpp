/*
 * Exercises CFArray and CFDictionary through their C calls: retain counts, order, lookup by
 * equality, copies, sorting and CFShow output. Texts and Keys flatten a container of strings into
 * a vector, so that one expectation checks both contents and order. Each test declares its
 * LeakCheck first and its CFRef holders later; locals are destroyed in reverse order, so the
 * holders have let go of their objects before the LeakCheck ends. Tests that count references
 * depend on that ownership being exact.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CFTestSupport.h"
#include "Sandbox.h"
#include "cf/Strings.h"

using cf_test::Str;
using platform::CFRef;
using testing_support::LeakCheck;

namespace {

// Elements must be CFStrings, because the pointers are cast without a check. They are borrowed
// from the array and not released here.
std::vector<std::string> Texts(CFArrayRef array) {
  std::vector<std::string> texts;
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    texts.push_back(platform::Utf8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, i))));
  }
  return texts;
}

std::vector<std::string> Keys(CFDictionaryRef dict) {
  // Sized before the call, because CFDictionaryGetKeysAndValues writes one pointer for each entry
  // and is told no capacity. Passing null for the values skips them.
  std::vector<const void*> keys(CFDictionaryGetCount(dict));
  CFDictionaryGetKeysAndValues(dict, keys.data(), nullptr);
  std::vector<std::string> texts;
  // The keys still belong to the dictionary, so they are only read while it is alive. They must be
  // CFStrings for the cast to hold.
  for (const void* key : keys) texts.push_back(platform::Utf8(static_cast<CFStringRef>(key)));
  return texts;
}

// Has the signature CFArraySortValues expects of a comparator. The third parameter is the sort's
// context, which is not needed here.
CFComparisonResult CompareLocalized(const void* a, const void* b, void*) {
  return CFStringCompare(static_cast<CFStringRef>(a), static_cast<CFStringRef>(b), kCFCompareLocalized);
}

TEST(Array, TypeCallbacksRetainWhatTheArrayHolds) {
  LeakCheck leaks;
  CFRef<CFStringRef> name(Str("Preview"));
  {
    // The same object sits in both slots, so the counts below show that retaining goes by slot and
    // not by distinct object.
    const void* values[] = {name.get(), name.get()};
    CFRef<CFArrayRef> array(CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks));
    // One reference belongs to the holder and one to each slot: 1 + 2 = 3.
    EXPECT_EQ(CFGetRetainCount(name.get()), 3);
    CFRef<CFMutableArrayRef> copy(CFArrayCreateMutableCopy(nullptr, 0, array.get()));
    // The mutable copy retains its own two slots: 3 + 2 = 5.
    EXPECT_EQ(CFGetRetainCount(name.get()), 5);
    // Gives up one slot's reference, 5 - 1 = 4, and moves the remaining element to index 0, where
    // the next step sets it.
    CFArrayRemoveValueAtIndex(copy.get(), 0);
    EXPECT_EQ(CFGetRetainCount(name.get()), 4);
    // Setting a slot to the value it already holds must not free it on the way.
    CFArraySetValueAtIndex(copy.get(), 0, CFArrayGetValueAtIndex(copy.get(), 0));
    EXPECT_EQ(CFGetRetainCount(name.get()), 4);
    CFArrayRemoveAllValues(copy.get());
    // The copy is empty now, which leaves the holder and the two slots of the immutable array.
    EXPECT_EQ(CFGetRetainCount(name.get()), 3);
  }
  // Both arrays ended with the inner block, so only the holder's reference is left.
  EXPECT_EQ(CFGetRetainCount(name.get()), 1);
}

TEST(Array, NullCallbacksHoldRawPointers) {
  LeakCheck leaks;
  // a and c have equal values at different addresses, so finding c in the array would mean that
  // contents were compared. The array does not keep these alive; they are declared before it and
  // outlive it.
  int a = 1, b = 2, c = 1;
  CFRef<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, nullptr));
  CFArrayAppendValue(array.get(), &a);
  CFArrayAppendValue(array.get(), &b);
  EXPECT_EQ(CFArrayGetCount(array.get()), 2);
  EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 1), &b);
  // Without an equal callback only the very pointer matches.
  EXPECT_TRUE(CFArrayContainsValue(array.get(), CFRangeMake(0, 2), &a));
  EXPECT_FALSE(CFArrayContainsValue(array.get(), CFRangeMake(0, 2), &c));
  // Index 2 equals the count and is therefore one past the end; the read is expected to give null.
  EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 2), nullptr);
}

TEST(Array, EditingOperationsKeepOrder) {
  LeakCheck leaks;
  CFRef<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFRef<CFStringRef> b(Str("b"));
  CFArrayAppendValue(array.get(), CFSTR("a"));
  CFArrayAppendValue(array.get(), CFSTR("c"));
  CFArrayInsertValueAtIndex(array.get(), 1, b.get());
  // After the insert at 1 the count is 3, so index 3 is the end and this insert acts as an append.
  CFArrayInsertValueAtIndex(array.get(), 3, CFSTR("d"));
  EXPECT_EQ(Texts(array.get()), (std::vector<std::string>{"a", "b", "c", "d"}));
  CFArraySetValueAtIndex(array.get(), 0, CFSTR("A"));
  // Index 2 holds "c"; "d" moves down from 3 to 2 to close the gap.
  CFArrayRemoveValueAtIndex(array.get(), 2);
  EXPECT_EQ(Texts(array.get()), (std::vector<std::string>{"A", "b", "d"}));
  CFArrayRemoveValueAtIndex(array.get(), 7);  // out of range: nothing happens
  EXPECT_EQ(CFArrayGetCount(array.get()), 3);

  // Lookups compare with CFEqual, not identity.
  CFRef<CFStringRef> equalToB(Str("b"));
  EXPECT_EQ(CFArrayGetFirstIndexOfValue(array.get(), CFRangeMake(0, 3), equalToB.get()), 1);
  // A range is a location and a length, so (2, 1) covers index 2 alone. The match at index 1 lies
  // before it and must not be found.
  EXPECT_EQ(CFArrayGetFirstIndexOfValue(array.get(), CFRangeMake(2, 1), equalToB.get()), kCFNotFound);
  const void* values[2] = {};
  // Range (1, 2) copies the pointers for "b" and "d" without passing on ownership, so values must
  // not be released.
  CFArrayGetValues(array.get(), CFRangeMake(1, 2), values);
  EXPECT_EQ(values[0], b.get());
  std::string joined;
  // The callback is a plain function pointer, so the lambda cannot capture. The string it builds
  // travels through the context argument instead.
  CFArrayApplyFunction(
      array.get(), CFRangeMake(0, 3),
      [](const void* value, void* context) {
        *static_cast<std::string*>(context) += platform::Utf8(static_cast<CFStringRef>(value));
      },
      &joined);
  EXPECT_EQ(joined, "Abd");
}

TEST(Array, CopiesAreIndependentAndEqualByContent) {
  LeakCheck leaks;
  const void* values[] = {CFSTR("alpha"), CFSTR("Beta")};
  CFRef<CFArrayRef> original(CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks));
  CFRef<CFMutableArrayRef> copy(CFArrayCreateMutableCopy(nullptr, 0, original.get()));
  // Taken before the append below, so it must keep two elements while copy grows to three.
  CFRef<CFArrayRef> frozen(CFArrayCreateCopy(nullptr, copy.get()));
  // A mutable and an immutable array with equal elements are equal. The check has to come before
  // the append, which makes them differ.
  EXPECT_TRUE(CFEqual(original.get(), copy.get()));
  CFArrayAppendValue(copy.get(), CFSTR("Zeta"));
  EXPECT_EQ(CFArrayGetCount(original.get()), 2);
  EXPECT_EQ(CFArrayGetCount(frozen.get()), 2);
  EXPECT_FALSE(CFEqual(original.get(), copy.get()));
  EXPECT_TRUE(CFEqual(original.get(), frozen.get()));
  const void* swapped[] = {CFSTR("Beta"), CFSTR("alpha")};
  CFRef<CFArrayRef> reordered(CFArrayCreate(nullptr, swapped, 2, &kCFTypeArrayCallBacks));
  // The same two elements in another order make a different array, unlike the dictionaries further
  // down, where order does not count.
  EXPECT_FALSE(CFEqual(original.get(), reordered.get()));
}

TEST(Array, LocalizedSortPutsAlphaBeforeBetaBeforeZeta) {
  LeakCheck leaks;
  CFRef<CFMutableArrayRef> names(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  // Plain code unit order would give Beta, Zeta, alpha, since capitals come before small letters.
  // The expected result can only come from the localized comparison.
  for (const char* name : {"Zeta", "alpha", "Beta"}) {
    CFRef<CFStringRef> string(Str(name));
    // The array takes its own reference, so the holder may release the string at the end of each
    // pass.
    CFArrayAppendValue(names.get(), string.get());
  }
  CFArraySortValues(names.get(), CFRangeMake(0, CFArrayGetCount(names.get())), CompareLocalized, nullptr);
  EXPECT_EQ(Texts(names.get()), (std::vector<std::string>{"alpha", "Beta", "Zeta"}));
}

TEST(Array, SortIsStableAndLimitedToItsRange) {
  LeakCheck leaks;
  // Values are distinct objects; equal keys must keep their relative order.
  struct Item {
    int key;
    int id;
  } items[] = {{3, 0}, {1, 1}, {2, 2}, {1, 3}, {3, 4}, {2, 5}, {1, 6}, {0, 7}};
  CFRef<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, nullptr));
  // Iterating by reference matters: the array stores the address, and a copy in the loop variable
  // would not be the element in items.
  for (const Item& item : items) CFArrayAppendValue(array.get(), &item);
  // Captures nothing, so that it converts to the C comparator type. The call counter is reached
  // through the context pointer.
  auto byKey = [](const void* a, const void* b, void* context) {
    ++*static_cast<int*>(context);
    const int x = static_cast<const Item*>(a)->key;
    const int y = static_cast<const Item*>(b)->key;
    return x < y ? kCFCompareLessThan : x > y ? kCFCompareGreaterThan : kCFCompareEqualTo;
  };
  int calls = 0;
  // Covers indices 0 to 6. The item at index 7 has the smallest key, 0, and would move to the
  // front if the range were ignored.
  CFArraySortValues(array.get(), CFRangeMake(0, 7), byKey, &calls);
  EXPECT_GT(calls, 0) << "the context reaches the comparator";
  std::vector<int> ids;
  for (CFIndex i = 0; i < CFArrayGetCount(array.get()); ++i)
    ids.push_back(static_cast<const Item*>(CFArrayGetValueAtIndex(array.get(), i))->id);
  // Key 1 belongs to ids 1, 3, 6, key 2 to ids 2, 5 and key 3 to ids 0, 4; within each group the
  // ids stay in their original order.
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 6, 2, 5, 0, 4, 7}));  // the last item is outside the range
}

TEST(Dictionary, IterationFollowsInsertionOrder) {
  LeakCheck leaks;
  // Core Foundation dictionaries in general promise no key order, so code that relies on insertion
  // order relies on what this test fixes.
  CFRef<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  for (const char* key : {"ApplicationName", "ApplicationLocation", "ApplicationSignature", "ApplicationTWAINType"}) {
    CFRef<CFStringRef> string(Str(key));
    // The type callbacks retain the key, so it survives the end of the loop body, where its holder
    // releases it.
    CFDictionarySetValue(dict.get(), string.get(), kCFBooleanTrue);
  }
  EXPECT_EQ(Keys(dict.get()), (std::vector<std::string>{"ApplicationName", "ApplicationLocation",
                                                        "ApplicationSignature", "ApplicationTWAINType"}));
  // Replacing keeps the place; removing and adding again moves to the end.
  CFDictionarySetValue(dict.get(), CFSTR("ApplicationName"), kCFBooleanFalse);
  CFDictionaryRemoveValue(dict.get(), CFSTR("ApplicationLocation"));
  CFDictionaryAddValue(dict.get(), CFSTR("ApplicationLocation"), kCFBooleanFalse);
  EXPECT_EQ(Keys(dict.get()), (std::vector<std::string>{"ApplicationName", "ApplicationSignature",
                                                        "ApplicationTWAINType", "ApplicationLocation"}));
  std::vector<std::string> applied;
  // The apply function must visit entries in the same order in which CFDictionaryGetKeysAndValues
  // lists them, after the removal and the second add as well.
  CFDictionaryApplyFunction(
      dict.get(),
      [](const void* key, const void*, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(platform::Utf8(static_cast<CFStringRef>(key)));
      },
      &applied);
  EXPECT_EQ(applied, Keys(dict.get()));
}

TEST(Dictionary, AddReplaceAndSetDifferOnPresentAndAbsentKeys) {
  LeakCheck leaks;
  CFRef<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // Replace acts only on a key that is present, so on the empty dictionary it adds nothing.
  CFDictionaryReplaceValue(dict.get(), CFSTR("k"), kCFBooleanTrue);
  EXPECT_FALSE(CFDictionaryContainsKey(dict.get(), CFSTR("k")));
  CFDictionaryAddValue(dict.get(), CFSTR("k"), kCFBooleanTrue);
  // Add acts only on an absent key, so this second call leaves kCFBooleanTrue in place.
  CFDictionaryAddValue(dict.get(), CFSTR("k"), kCFBooleanFalse);
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("k")), kCFBooleanTrue);
  CFDictionaryReplaceValue(dict.get(), CFSTR("k"), kCFBooleanFalse);
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("k")), kCFBooleanFalse);
  EXPECT_EQ(CFDictionaryGetCount(dict.get()), 1);

  // Lookups find equal keys, not only the same object.
  CFRef<CFStringRef> equalKey(Str("k"));
  const void* value = nullptr;
  EXPECT_TRUE(CFDictionaryGetValueIfPresent(dict.get(), equalKey.get(), &value));
  EXPECT_EQ(value, kCFBooleanFalse);
  // Set to a known constant first, so that any write by the failed lookup shows.
  value = kCFBooleanTrue;
  EXPECT_FALSE(CFDictionaryGetValueIfPresent(dict.get(), CFSTR("absent"), &value));
  EXPECT_EQ(value, kCFBooleanTrue) << "output changed on failure";
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("absent")), nullptr);
  CFDictionaryRemoveAllValues(dict.get());
  EXPECT_EQ(CFDictionaryGetCount(dict.get()), 0);
}

TEST(Dictionary, MutableCopyIsIndependentAndSharesValues) {
  LeakCheck leaks;
  const SInt16 twain = 2;
  CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt16Type, &twain));
  const void* keys[] = {CFSTR("OpName"), CFSTR("ApplicationTWAINType")};
  const void* values[] = {CFSTR("Preview.app"), number.get()};
  CFRef<CFDictionaryRef> entry(
      CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // The holder has one reference and entry has the other.
  EXPECT_EQ(CFGetRetainCount(number.get()), 2);
  {
    CFRef<CFMutableDictionaryRef> copy(CFDictionaryCreateMutableCopy(nullptr, 0, entry.get()));
    // The copy shares the number instead of duplicating it, which adds one reference: 2 + 1 = 3.
    EXPECT_EQ(CFGetRetainCount(number.get()), 3);
    EXPECT_TRUE(CFEqual(copy.get(), entry.get()));
    CFDictionarySetValue(copy.get(), CFSTR("ApplicationName"), CFSTR("Preview"));
    EXPECT_EQ(CFDictionaryGetCount(entry.get()), 2);
    EXPECT_FALSE(CFEqual(copy.get(), entry.get()));
    // Compares pointers. This works because CFSTR gives the same object for the same text and the
    // copy keeps that object.
    EXPECT_EQ(CFDictionaryGetValue(copy.get(), CFSTR("OpName")), CFSTR("Preview.app"));  // other keys survive
    CFRef<CFDictionaryRef> frozen(CFDictionaryCreateCopy(nullptr, copy.get()));
    EXPECT_TRUE(CFEqual(frozen.get(), copy.get()));
  }
  // copy and frozen ended with the inner block, which leaves the holder and entry.
  EXPECT_EQ(CFGetRetainCount(number.get()), 2);
}

TEST(Dictionary, EqualityIgnoresOrderAndComparesValues) {
  LeakCheck leaks;
  const void* keys[] = {CFSTR("a"), CFSTR("b")};
  const void* reversedKeys[] = {CFSTR("b"), CFSTR("a")};
  const void* values[] = {kCFBooleanTrue, kCFBooleanFalse};
  const void* reversedValues[] = {kCFBooleanFalse, kCFBooleanTrue};
  // one maps a to true and b to false. other has the same pairs in reverse order, while different
  // gives each key the opposite value.
  CFRef<CFDictionaryRef> one(
      CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFRef<CFDictionaryRef> other(CFDictionaryCreate(nullptr, reversedKeys, reversedValues, 2,
                                                  &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFRef<CFDictionaryRef> different(CFDictionaryCreate(nullptr, keys, reversedValues, 2, &kCFTypeDictionaryKeyCallBacks,
                                                      &kCFTypeDictionaryValueCallBacks));
  EXPECT_TRUE(CFEqual(one.get(), other.get()));
  // Equal objects must hash alike, so the hash of a dictionary must not depend on the order of its
  // entries.
  EXPECT_EQ(CFHash(one.get()), CFHash(other.get()));
  EXPECT_FALSE(CFEqual(one.get(), different.get()));

  // Arrays of equal dictionaries are equal: the shape of a preference list.
  const void* list1[] = {one.get()};
  const void* list2[] = {other.get()};
  CFRef<CFArrayRef> a(CFArrayCreate(nullptr, list1, 1, &kCFTypeArrayCallBacks));
  CFRef<CFArrayRef> b(CFArrayCreate(nullptr, list2, 1, &kCFTypeArrayCallBacks));
  EXPECT_TRUE(CFEqual(a.get(), b.get()));
}

TEST(Dictionary, CopyStringKeysDoNotFollowLaterChangesOfTheKey) {
  LeakCheck leaks;
  // These key callbacks copy the string on insertion. Callbacks that merely retain it would let
  // the append below change a key already filed under its old hash.
  CFRef<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFCopyStringDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFRef<CFMutableStringRef> key(CFStringCreateMutable(nullptr, 0));
  CFStringAppendCString(key.get(), "Size", kCFStringEncodingASCII);
  CFDictionarySetValue(dict.get(), key.get(), kCFBooleanTrue);
  CFStringAppendCString(key.get(), "Changed", kCFStringEncodingASCII);
  EXPECT_TRUE(CFDictionaryContainsKey(dict.get(), CFSTR("Size")));
  EXPECT_FALSE(CFDictionaryContainsKey(dict.get(), CFSTR("SizeChanged")));
  // A count of 1 shows that the dictionary holds a copy and no reference to the mutable key
  // itself.
  EXPECT_EQ(CFGetRetainCount(key.get()), 1);
}

TEST(Collections, ShowPrintsEveryElement) {
  LeakCheck leaks;
  const SInt32 answer = 42;
  CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &answer));
  const void* keys[] = {CFSTR("OpName"), CFSTR("ApplicationTWAINType")};
  const void* values[] = {CFSTR("Preview.app"), number.get()};
  CFRef<CFDictionaryRef> entry(
      CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  const void* items[] = {entry.get(), CFSTR("Image Editor")};
  CFRef<CFArrayRef> list(CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks));
  // CFShow writes to stderr, so the capture must start before the call. GetCapturedStderr ends it,
  // which lets later failure messages through.
  testing::internal::CaptureStderr();
  CFShow(list.get());
  const std::string shown = testing::internal::GetCapturedStderr();
  // Only fragments are checked, one from the array and others from the nested dictionary and its
  // number, so the layout around them may change.
  for (const char* part : {"count = 2", "OpName = Preview.app", "value = 42", "Image Editor"}) {
    EXPECT_NE(shown.find(part), std::string::npos) << part << " missing from:\n" << shown;
  }
  EXPECT_LT(shown.find("OpName"), shown.find("ApplicationTWAINType"));
}

}  // namespace
