/*
 * Implements CFDictionary as a vector of key and value entries searched linearly, with copied
 * callbacks that decide how both sides are retained, released, compared, hashed and printed.
 * Public functions resolve the reference through Get or GetMutable, locate the key with Find, and
 * then call Replace for an existing entry or Add for a new one. Because Add itself does not look
 * for duplicates, that order is what keeps keys unique. Getters hand out borrowed pointers, and
 * operations on unusable references do nothing or return null, zero or false.
 */
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFString.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/CFRef.h"
#include "cf/Ref.h"
#include "cf/Strings.h"

namespace {

const void* RetainType(CFAllocatorRef, const void* value) { return CFRetain(value); }
const void* CopyStringKey(CFAllocatorRef, const void* value) {
  // A key that is not a string is retained as it is.
  if (CFGetTypeID(value) != CFStringGetTypeID()) return CFRetain(value);
  // An immutable copy protects the dictionary from a caller that later edits a mutable string: the
  // key would otherwise stop matching its cached hash.
  return CFStringCreateCopy(nullptr, static_cast<CFStringRef>(value));
}
void ReleaseType(CFAllocatorRef, const void* value) { CFRelease(value); }
CFStringRef DescribeType(const void* value) { return platform::CopyDescription(value); }
Boolean EqualType(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode HashType(const void* value) { return CFHash(value); }

// Entries are kept in the order in which their keys were first added, so that
// iteration is deterministic. Lookups compare the cached hash first; the
// dictionaries of this system hold few keys, so a scan is fast enough.
struct DictionaryObject : CFObject {
  // The hash belongs to the key and must stay valid as long as the entry lives, so stored keys
  // must not change in a way that alters their hash.
  struct Entry {
    CFHashCode hash;
    const void* key;
    const void* value;
  };

  DictionaryObject(const CFDictionaryKeyCallBacks* keys, const CFDictionaryValueCallBacks* values, bool mutableDict,
                   CFIndex limit)
      : CFObject(TypeID()), isMutable(mutableDict), capacity(limit) {
    // The two sets of callbacks are independent. A null pointer leaves its side with plain
    // pointers that are neither retained nor released and are compared by address.
    if (keys != nullptr) keyCallBacks = *keys;
    if (values != nullptr) valueCallBacks = *values;
  }
  ~DictionaryObject() override {
    for (const Entry& entry : entries) DropEntry(entry);
  }

  static CFTypeID TypeID() {
    static const CFTypeID id = platform::RegisterType("CFDictionary");
    return id;
  }

  // Without a hash callback the address serves as hash. Find compares hashes first, so an equal
  // callback needs a hash callback that gives equal keys equal hashes.
  CFHashCode HashKey(const void* key) const {
    return keyCallBacks.hash != nullptr ? keyCallBacks.hash(key) : reinterpret_cast<CFHashCode>(key);
  }
  bool SameKey(const void* a, const void* b) const {
    return a == b || (keyCallBacks.equal != nullptr && keyCallBacks.equal(a, b));
  }
  bool SameValue(const void* a, const void* b) const {
    return a == b || (valueCallBacks.equal != nullptr && valueCallBacks.equal(a, b));
  }
  const void* TakeKey(const void* key) const {
    return keyCallBacks.retain != nullptr ? keyCallBacks.retain(nullptr, key) : key;
  }
  const void* TakeValue(const void* value) const {
    return valueCallBacks.retain != nullptr ? valueCallBacks.retain(nullptr, value) : value;
  }
  void DropValue(const void* value) const {
    if (valueCallBacks.release != nullptr) valueCallBacks.release(nullptr, value);
  }
  void DropEntry(const Entry& entry) const {
    if (keyCallBacks.release != nullptr) keyCallBacks.release(nullptr, entry.key);
    DropValue(entry.value);
  }

  // The hash comparison spares most calls to the equal callback, but SameKey must still confirm a
  // match because different keys can share a hash. The pointer returned goes stale once entries
  // are added or removed.
  const Entry* Find(const void* key) const {
    const CFHashCode hash = HashKey(key);
    for (const Entry& entry : entries) {
      if (entry.hash == hash && SameKey(entry.key, key)) return &entry;
    }
    return nullptr;
  }
  // Casting const away is valid here because this overload is called on a dictionary that is not
  // const.
  Entry* Find(const void* key) { return const_cast<Entry*>(std::as_const(*this).Find(key)); }

  // Callers must have checked that the key is absent. At the capacity the pair is ignored and
  // neither key nor value is retained.
  void Add(const void* key, const void* value) {
    if (capacity > 0 && static_cast<CFIndex>(entries.size()) >= capacity) return;
    entries.push_back(Entry{HashKey(key), TakeKey(key), TakeValue(value)});
  }
  // The stored key and the entry's position stay as they are, and the capacity does not matter
  // since the count is unchanged.
  void Replace(Entry& entry, const void* value) {
    // Take the new value before dropping the old one: they may be the same object.
    const void* old = entry.value;
    entry.value = TakeValue(value);
    DropValue(old);
  }

  // Order is ignored: {a: 1, b: 2} equals {b: 2, a: 1}. Keys are unique, so equal counts plus a
  // match for each entry here leave no extra key on the other side. Keys are looked up with the
  // other dictionary's callbacks, values compared with this one's.
  bool Equal(const CFObject& other) const override {
    const auto& that = static_cast<const DictionaryObject&>(other);
    if (entries.size() != that.entries.size()) return false;
    return std::ranges::all_of(entries, [this, &that](const Entry& entry) {
      const Entry* match = that.Find(entry.key);
      return match != nullptr && SameValue(entry.value, match->value);
    });
  }
  // Like the equality above, the count does not depend on entry order; dictionaries of the same
  // size share a hash.
  CFHashCode Hash() const override { return entries.size(); }
  std::string Describe() const override;

  CFDictionaryKeyCallBacks keyCallBacks{};
  CFDictionaryValueCallBacks valueCallBacks{};
  std::vector<Entry> entries;
  const bool isMutable;
  const CFIndex capacity;  // 0: unlimited
};

// Values without a description callback may be anything, so only their address is printed and they
// are never dereferenced.
std::string DescribeWith(CFDictionaryCopyDescriptionCallBack describe, const void* value) {
  if (describe == nullptr) {
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "<%p>", value);
    return pointer;
  }
  platform::CFRef<CFStringRef> description(describe(value));
  return platform::Utf8(description.get());
}

std::string DictionaryObject::Describe() const {
  char head[112];
  std::snprintf(head, sizeof head, "<CFDictionary %p [%s]>{count = %zu, entries =>\n", static_cast<const void*>(this),
                isMutable ? "mutable" : "immutable", entries.size());
  std::string text = head;
  for (size_t i = 0; i < entries.size(); ++i) {
    text += "\t" + std::to_string(i) + " : " + DescribeWith(keyCallBacks.copyDescription, entries[i].key) + " = " +
            DescribeWith(valueCallBacks.copyDescription, entries[i].value) + "\n";
  }
  return text + "}";
}

const DictionaryObject* Get(CFDictionaryRef ref) { return platform::Cast<DictionaryObject>(ref); }

// Writing to an immutable dictionary trips the assertion in debug builds and otherwise gives null,
// which makes the calling function return without a change.
DictionaryObject* GetMutable(CFMutableDictionaryRef ref) {
  DictionaryObject* dict = platform::CastMutable<DictionaryObject>(ref);
  assert(dict == nullptr || dict->isMutable);
  return dict != nullptr && dict->isMutable ? dict : nullptr;
}

// Cached hashes are reused, but keys go through the retain callback again, so string-copying key
// callbacks are applied to the copy's keys as well. The capacity is not enforced here and must be
// checked by the caller.
DictionaryObject* MakeCopy(const DictionaryObject& source, bool mutableDict, CFIndex capacity) {
  auto* copy = platform::New<DictionaryObject>(&source.keyCallBacks, &source.valueCallBacks, mutableDict, capacity);
  copy->entries.reserve(source.entries.size());
  for (const auto& entry : source.entries) {
    copy->entries.push_back({entry.hash, copy->TakeKey(entry.key), copy->TakeValue(entry.value)});
  }
  return copy;
}

}  // namespace

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,         RetainType, ReleaseType, DescribeType,
                                                                EqualType, HashType};
// Differs from the set above only in how a key is taken. Both paths of CopyStringKey return an
// owned reference, so the ordinary release callback balances either.
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {
    0, CopyStringKey, ReleaseType, DescribeType, EqualType, HashType};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, RetainType, ReleaseType, DescribeType,
                                                                    EqualType};

CFTypeID CFDictionaryGetTypeID(void) { return DictionaryObject::TypeID(); }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  if (numValues < 0 || (numValues > 0 && (keys == nullptr || values == nullptr))) return nullptr;
  auto* dict = platform::New<DictionaryObject>(keyCallBacks, valueCallBacks, false, 0);
  // A key given twice keeps its first place and its last value.
  for (CFIndex i = 0; i < numValues; ++i) {
    // Keys a, b, a with values 1, 2, 3 give a = 3, b = 2, so the count can be lower than
    // numValues.
    if (auto* entry = dict->Find(keys[i])) {
      dict->Replace(*entry, values[i]);
    } else {
      dict->Add(keys[i], values[i]);
    }
  }
  return platform::ToRef<CFDictionaryRef>(dict);
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef theDict) {
  const DictionaryObject* source = Get(theDict);
  if (source == nullptr) return nullptr;
  return platform::ToRef<CFDictionaryRef>(MakeCopy(*source, false, 0));
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  if (capacity < 0) return nullptr;
  return platform::ToMutableRef<CFMutableDictionaryRef>(
      platform::New<DictionaryObject>(keyCallBacks, valueCallBacks, true, capacity));
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex capacity, CFDictionaryRef theDict) {
  const DictionaryObject* source = Get(theDict);
  if (source == nullptr || capacity < 0) return nullptr;
  // A source larger than the limit is rejected instead of being copied in part.
  if (capacity > 0 && static_cast<CFIndex>(source->entries.size()) > capacity) return nullptr;
  return platform::ToMutableRef<CFMutableDictionaryRef>(MakeCopy(*source, true, capacity));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
  const DictionaryObject* dict = Get(theDict);
  return dict == nullptr ? 0 : static_cast<CFIndex>(dict->entries.size());
}

// The return value separates a missing key from a stored null, and the output is left untouched
// when the key is missing. A null output pointer turns the call into a plain presence test.
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value) {
  const DictionaryObject* dict = Get(theDict);
  if (dict == nullptr) return false;
  const auto* entry = dict->Find(key);
  if (entry == nullptr) return false;
  if (value != nullptr) *value = entry->value;
  return true;
}

// Null is ambiguous here when null values may be stored; CFDictionaryGetValueIfPresent tells the
// cases apart.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  const void* value = nullptr;
  return CFDictionaryGetValueIfPresent(theDict, key, &value) ? value : nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key) {
  return CFDictionaryGetValueIfPresent(theDict, key, nullptr);
}

// Either buffer may be null to skip that side. Those given need room for the full count, and the
// same index in both belongs to one entry.
void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values) {
  const DictionaryObject* dict = Get(theDict);
  if (dict == nullptr) return;
  for (size_t i = 0; i < dict->entries.size(); ++i) {
    if (keys != nullptr) keys[i] = dict->entries[i].key;
    if (values != nullptr) values[i] = dict->entries[i].value;
  }
}

// The applier must not add or remove entries, because the loop holds iterators into the vector.
void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void* context) {
  const DictionaryObject* dict = Get(theDict);
  if (dict == nullptr || applier == nullptr) return;
  for (const auto& entry : dict->entries) applier(entry.key, entry.value, context);
}

// Adds or overwrites, whereas CFDictionaryAddValue leaves an existing key alone and
// CFDictionaryReplaceValue leaves a missing one out. On a full dictionary overwriting still works,
// but a new key is ignored.
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  DictionaryObject* dict = GetMutable(theDict);
  if (dict == nullptr) return;
  if (auto* entry = dict->Find(key)) {
    dict->Replace(*entry, value);
  } else {
    dict->Add(key, value);
  }
}

void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  DictionaryObject* dict = GetMutable(theDict);
  if (dict == nullptr || dict->Find(key) != nullptr) return;
  dict->Add(key, value);
}

void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  DictionaryObject* dict = GetMutable(theDict);
  if (dict == nullptr) return;
  if (auto* entry = dict->Find(key)) dict->Replace(*entry, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key) {
  DictionaryObject* dict = GetMutable(theDict);
  if (dict == nullptr) return;
  auto* entry = dict->Find(key);
  if (entry == nullptr) return;
  // The entry is copied because the pointer refers into the vector, where erase moves later
  // entries over it.
  const auto removed = *entry;
  // The pointer's distance from the start of the storage is its index; erasing there keeps the
  // order of the rest.
  dict->entries.erase(dict->entries.begin() + (entry - dict->entries.data()));
  // Releasing comes after the erase, so callbacks never see a half-removed entry. It may also free
  // the key, which is not used afterwards.
  dict->DropEntry(removed);
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict) {
  DictionaryObject* dict = GetMutable(theDict);
  if (dict == nullptr) return;
  // Emptying the dictionary before the release callbacks run keeps them from finding entries that
  // are being released.
  std::vector<DictionaryObject::Entry> old;
  old.swap(dict->entries);
  for (const auto& entry : old) dict->DropEntry(entry);
}
