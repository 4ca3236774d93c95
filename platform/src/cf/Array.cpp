/*
 * Implements CFArray as an object around a vector of untyped pointers, with a copy of the caller's
 * callbacks deciding how values are retained, released, compared and printed. The public functions
 * turn the opaque reference into an ArrayObject through Get, or GetMutable when they change it,
 * check their arguments, and then work on the vector directly. Bad input is answered with null,
 * zero, kCFNotFound or no action. Values handed out by the getters are borrowed and stay owned by
 * the array. Mutable and immutable arrays share one type and differ in the isMutable flag.
 */
#include <CoreFoundation/CFArray.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <string>
#include <vector>

#include "base/CFRef.h"
#include "cf/Ref.h"
#include "cf/Strings.h"

namespace {

// These four functions back kCFTypeArrayCallBacks, so they may be used only with values that are
// CF objects.
const void* RetainType(CFAllocatorRef, const void* value) { return CFRetain(value); }
void ReleaseType(CFAllocatorRef, const void* value) { CFRelease(value); }
CFStringRef DescribeType(const void* value) { return platform::CopyDescription(value); }
Boolean EqualType(const void* a, const void* b) { return CFEqual(a, b); }

// The values and the callbacks that own them. Values go in through Take,
// which applies the retain callback, and leave through Drop.
struct ArrayObject : CFObject {
  ArrayObject(const CFArrayCallBacks* given, bool mutableArray, CFIndex limit)
      : CFObject(TypeID()), isMutable(mutableArray), capacity(limit) {
    // Without callbacks all function pointers stay null: values are then stored as plain pointers,
    // not retained, compared by address and printed as addresses.
    if (given != nullptr) callBacks = *given;
  }
  ~ArrayObject() override {
    // The callbacks are members, so they still exist while the destructor body runs.
    for (const void* value : values) Drop(value);
  }

  static CFTypeID TypeID() {
    // The type is registered on the first call and the id reused afterwards, which also works
    // during static initialization.
    static const CFTypeID id = platform::RegisterType("CFArray");
    return id;
  }

  // The callback's result is what gets stored, so a retain callback may return a different pointer
  // than it was given.
  const void* Take(const void* value) const {
    return callBacks.retain != nullptr ? callBacks.retain(nullptr, value) : value;
  }
  void Drop(const void* value) const {
    if (callBacks.release != nullptr) callBacks.release(nullptr, value);
  }
  // Identical pointers count as equal without asking the callback.
  bool Same(const void* a, const void* b) const {
    return a == b || (callBacks.equal != nullptr && callBacks.equal(a, b));
  }
  bool Full() const { return capacity > 0 && static_cast<CFIndex>(values.size()) >= capacity; }

  // Compares position by position with this array's equal callback; the other array's callbacks
  // are not consulted.
  bool Equal(const CFObject& other) const override {
    const auto& that = static_cast<const ArrayObject&>(other);
    if (values.size() != that.values.size()) return false;
    for (size_t i = 0; i < values.size(); ++i) {
      if (!Same(values[i], that.values[i])) return false;
    }
    return true;
  }
  // Equal arrays have equal counts, so the count is a valid hash; arrays of the same length all
  // collide.
  CFHashCode Hash() const override { return values.size(); }
  std::string Describe() const override {
    char head[96];
    std::snprintf(head, sizeof head, "<CFArray %p [%s]>{count = %zu, values = (\n", static_cast<const void*>(this),
                  isMutable ? "mutable" : "immutable", values.size());
    std::string text = head;
    for (size_t i = 0; i < values.size(); ++i) {
      text += "\t" + std::to_string(i) + " : ";
      if (callBacks.copyDescription != nullptr) {
        platform::CFRef<CFStringRef> description(callBacks.copyDescription(values[i]));
        text += platform::Utf8(description.get());
      } else {
        char pointer[32];
        std::snprintf(pointer, sizeof pointer, "<%p>", values[i]);
        text += pointer;
      }
      text += "\n";
    }
    return text + ")}";
  }

  CFArrayCallBacks callBacks{};
  std::vector<const void*> values;
  const bool isMutable;
  const CFIndex capacity;  // 0: unlimited
};

const ArrayObject* Get(CFArrayRef ref) { return platform::Cast<ArrayObject>(ref); }

// Changing an immutable array stops at the assertion in debug builds; with assertions off it
// yields null, which callers treat as nothing to do.
ArrayObject* GetMutable(CFMutableArrayRef ref) {
  ArrayObject* array = platform::CastMutable<ArrayObject>(ref);
  assert(array == nullptr || array->isMutable);
  return array != nullptr && array->isMutable ? array : nullptr;
}

// An empty range at the very end is accepted: with 3 values, {3, 0} passes while {2, 2} fails
// because 2 + 2 is over 3.
bool ValidRange(const ArrayObject* array, CFRange range) {
  return range.location >= 0 && range.length >= 0 &&
         range.location + range.length <= static_cast<CFIndex>(array->values.size());
}

// The copy is shallow: it shares the values but takes its own hold on them through the same
// callbacks. The capacity is not checked here, so callers must ensure that the source fits.
ArrayObject* MakeCopy(const ArrayObject& source, bool mutableArray, CFIndex capacity) {
  auto* copy = platform::New<ArrayObject>(&source.callBacks, mutableArray, capacity);
  copy->values.reserve(source.values.size());
  for (const void* value : source.values) copy->values.push_back(copy->Take(value));
  return copy;
}

}  // namespace

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, RetainType, ReleaseType, DescribeType, EqualType};

CFTypeID CFArrayGetTypeID(void) { return ArrayObject::TypeID(); }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks) {
  // A null pointer is fine for zero values and gives an empty array.
  if (numValues < 0 || (values == nullptr && numValues > 0)) return nullptr;
  auto* array = platform::New<ArrayObject>(callBacks, false, 0);
  array->values.reserve(numValues);
  for (CFIndex i = 0; i < numValues; ++i) array->values.push_back(array->Take(values[i]));
  return platform::ToRef<CFArrayRef>(array);
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef theArray) {
  const ArrayObject* source = Get(theArray);
  if (source == nullptr) return nullptr;
  return platform::ToRef<CFArrayRef>(MakeCopy(*source, false, 0));
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks* callBacks) {
  if (capacity < 0) return nullptr;
  return platform::ToMutableRef<CFMutableArrayRef>(platform::New<ArrayObject>(callBacks, true, capacity));
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex capacity, CFArrayRef theArray) {
  const ArrayObject* source = Get(theArray);
  if (source == nullptr || capacity < 0) return nullptr;
  // A limit below the source's count fails outright instead of truncating: 5 values with capacity
  // 3 give null.
  if (capacity > 0 && static_cast<CFIndex>(source->values.size()) > capacity) return nullptr;
  return platform::ToMutableRef<CFMutableArrayRef>(MakeCopy(*source, true, capacity));
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  const ArrayObject* array = Get(theArray);
  return array == nullptr ? 0 : static_cast<CFIndex>(array->values.size());
}

// Null can mean a bad index, or a null pointer stored in an array whose callbacks allow it.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  const ArrayObject* array = Get(theArray);
  if (array == nullptr || idx < 0 || idx >= static_cast<CFIndex>(array->values.size())) return nullptr;
  return array->values[idx];
}

// The caller's buffer needs room for range.length pointers; the first one written is the value at
// range.location.
void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void** values) {
  const ArrayObject* array = Get(theArray);
  if (array == nullptr || values == nullptr || !ValidRange(array, range)) return;
  for (CFIndex i = 0; i < range.length; ++i) values[i] = array->values[range.location + i];
}

// The index returned counts from the start of the array, not of the range: a match on the first
// value of {2, 3} gives 2.
CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef theArray, CFRange range, const void* value) {
  const ArrayObject* array = Get(theArray);
  if (array == nullptr || !ValidRange(array, range)) return kCFNotFound;
  for (CFIndex i = range.location; i < range.location + range.length; ++i) {
    if (array->Same(array->values[i], value)) return i;
  }
  return kCFNotFound;
}

Boolean CFArrayContainsValue(CFArrayRef theArray, CFRange range, const void* value) {
  return CFArrayGetFirstIndexOfValue(theArray, range, value) != kCFNotFound;
}

// The end of the loop is fixed by the range checked beforehand, so the applier must not remove
// values from the array.
void CFArrayApplyFunction(CFArrayRef theArray, CFRange range, CFArrayApplierFunction applier, void* context) {
  const ArrayObject* array = Get(theArray);
  if (array == nullptr || applier == nullptr || !ValidRange(array, range)) return;
  for (CFIndex i = range.location; i < range.location + range.length; ++i) applier(array->values[i], context);
}

// A full array ignores the value and does not retain it; the caller can notice this only through
// the count.
void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value) {
  ArrayObject* array = GetMutable(theArray);
  if (array == nullptr || array->Full()) return;
  array->values.push_back(array->Take(value));
}

// An index equal to the count is allowed and appends; later values move up by one.
void CFArrayInsertValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void* value) {
  ArrayObject* array = GetMutable(theArray);
  if (array == nullptr || array->Full() || idx < 0 || idx > static_cast<CFIndex>(array->values.size())) return;
  array->values.insert(array->values.begin() + idx, array->Take(value));
}

// Replacing keeps the count, so it works on a full array too; only the append case is subject to
// the capacity.
void CFArraySetValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void* value) {
  ArrayObject* array = GetMutable(theArray);
  if (array == nullptr || idx < 0 || idx > static_cast<CFIndex>(array->values.size())) return;
  if (idx == static_cast<CFIndex>(array->values.size())) {
    // Setting one past the end appends.
    if (!array->Full()) array->values.push_back(array->Take(value));
    return;
  }
  // Take the new value before dropping the old one: they may be the same object.
  const void* old = array->values[idx];
  array->values[idx] = array->Take(value);
  array->Drop(old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) {
  ArrayObject* array = GetMutable(theArray);
  if (array == nullptr || idx < 0 || idx >= static_cast<CFIndex>(array->values.size())) return;
  // The pointer is saved because erase overwrites its slot. Dropping comes last, so a release
  // callback that looks at the array no longer finds the value.
  const void* old = array->values[idx];
  array->values.erase(array->values.begin() + idx);
  array->Drop(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef theArray) {
  ArrayObject* array = GetMutable(theArray);
  if (array == nullptr) return;
  // Swapping the values out first means that the array is already empty when the release callbacks
  // run.
  std::vector<const void*> old;
  old.swap(array->values);
  for (const void* value : old) array->Drop(value);
}

// Sorting only moves pointers within the range, so nothing is retained or released. The comparator
// must not add or remove values, since the iterator to the range is kept until the final copy.
void CFArraySortValues(CFMutableArrayRef theArray, CFRange range, CFComparatorFunction comparator, void* context) {
  ArrayObject* array = GetMutable(theArray);
  if (array == nullptr || comparator == nullptr || !ValidRange(array, range) || range.length < 2) return;
  // A bottom-up merge sort: stable, and well-behaved even with a comparator
  // that is not a consistent ordering.
  const auto first = array->values.begin() + range.location;
  std::vector<const void*> source(first, first + range.length);
  std::vector<const void*> target(source.size());
  const size_t count = source.size();
  // Each pass merges neighbouring sorted runs of the given width. Five values take three passes,
  // with widths 1, 2 and 4.
  for (size_t width = 1; width < count; width *= 2) {
    for (size_t low = 0; low < count; low += 2 * width) {
      // Both bounds are clamped for a short tail. With 5 values and width 2, the block at 4 gets
      // middle 5 and high 5, so its right run is empty and the lone value is just carried over.
      const size_t middle = std::min(low + width, count);
      const size_t high = std::min(low + 2 * width, count);
      size_t left = low;
      size_t right = middle;
      size_t out = low;
      while (left < middle && right < high) {
        // Take from the right only when strictly smaller, which keeps equal
        // values in their original order.
        if (comparator(source[right], source[left], context) == kCFCompareLessThan) {
          target[out++] = source[right++];
        } else {
          target[out++] = source[left++];
        }
      }
      while (left < middle) target[out++] = source[left++];
      while (right < high) target[out++] = source[right++];
    }
    // After the swap source holds the newest pass, so the result is there whether the number of
    // passes was odd or even.
    source.swap(target);
  }
  std::copy(source.begin(), source.end(), first);
}
