// ScannerLibrary::SendDestinationList: the list of scan destinations on the
// device's panel, built as one packet for the library's "DeviceParameterSet".
//
// Packet layout (16-bit fields and UTF-16 units little-endian, the host order):
//   marker 0xE404 (0 in the empty packet)
//   then for the file label, the clipboard label and each application name:
//   16-bit byte length, then that many bytes of UTF-16, no terminator.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "destinations/KestrioPrefs.h"
#include "destinations/ScannerLibrary.h"

namespace {

constexpr CFIndex kMaxDestinations = 18;
constexpr CFIndex kMaxNameBytes = 30;
constexpr uint16_t kDestinationListMarker = 0xE404;
constexpr int32_t kDestinationListParameter = 1;
constexpr size_t kEmptyPacketSize = 4;

#define kKestrioDomain CFSTR("com.brevock.aio.kestrio.2007")
#define kLabelKeyScanFile CFSTR("lkeyScanFile")
#define kLabelKeyScanClipboard CFSTR("lkeyScanClipboard")

bool IsHighSurrogate(UniChar unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(UniChar unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The daemon's own text for a label key, or the key itself when its table
// lacks the key.
CFStringRef CopyLabel(CFStringRef key) {
  CFStringRef label = CFBundleCopyLocalizedString(CFBundleGetMainBundle(), key, key, nullptr);
  return label != nullptr ? label : static_cast<CFStringRef>(CFRetain(key));
}

// The name that the panel shows for entry index, owned: its "OpName" without
// a trailing ".app". Entries that the Kestrio application added itself have
// no "OpName"; the user then expects to see the application's name.
CFStringRef CopyDestinationName(KestrioPrefs& prefs, CFIndex index) {
  CFStringRef name = prefs.GetOpName(index);
  if (name == nullptr) name = prefs.GetApplicationName(index);
  if (name == nullptr) return CFSTR("");
  // The suffix test is exact in case, and the suffix goes before the cut.
  if (CFStringHasSuffix(name, CFSTR(".app"))) {
    CFStringRef stem =
        CFStringCreateWithSubstring(kCFAllocatorDefault, name, CFRangeMake(0, CFStringGetLength(name) - 4));
    if (stem != nullptr) return stem;
  }
  return static_cast<CFStringRef>(CFRetain(name));
}

// Converts the start of the string that the panel can show (kMaxNameBytes of
// UTF-16) into buffer and returns the number of bytes. A character outside
// the Basic Multilingual Plane that would be cut in half is left out whole.
CFIndex ConvertName(CFStringRef string, UInt8 (&buffer)[kMaxNameBytes]) {
  const CFIndex length = CFStringGetLength(string);
  CFIndex rangeLength = std::min(length, kMaxNameBytes);
  constexpr CFIndex kMaxUnits = kMaxNameBytes / 2;
  if (length > kMaxUnits && IsHighSurrogate(CFStringGetCharacterAtIndex(string, kMaxUnits - 1)) &&
      IsLowSurrogate(CFStringGetCharacterAtIndex(string, kMaxUnits))) {
    rangeLength = kMaxUnits - 1;
  }
  const CFIndex converted = CFStringGetBytes(string, CFRangeMake(0, rangeLength), kCFStringEncodingUnicode, 0, false,
                                             buffer, kMaxNameBytes, nullptr);
  return 2 * converted;
}

void PutUInt16(UInt8* at, uint16_t value) {
  at[0] = static_cast<UInt8>(value & 0xFF);
  at[1] = static_cast<UInt8>(value >> 8);
}

}  // namespace

OSStatus ScannerLibrary::SendDestinationList() {
  // A new object sees the list that the Kestrio application stored last.
  KestrioPrefs prefs(false, kKestrioDomain);
  prefs.Synchronize();

  // Without a version answer the library is not asked to show anything.
  if (ScanVersion == nullptr) return 0;
  UInt8 version1 = 0;
  UInt8 version2 = 0;
  UInt8 version3 = 0;
  if (ScanVersion(scannerHandle, &version1, &version2, &version3) == 0) return 0;

  std::unique_ptr<UInt8[]> packet;
  size_t size = 0;
  int32_t stringCount = 0;
  // A device that asks for no list (bit 0 of the third version byte), or an
  // empty list, gets the empty packet; the preferences are then not read.
  const CFIndex count = (version3 & 0x01) != 0 ? 0 : prefs.GetApplicationCount();
  if (count > 0) {
    const CFIndex destinations = std::min(count, kMaxDestinations);
    CFStringRef labels[2] = {CopyLabel(kLabelKeyScanFile), CopyLabel(kLabelKeyScanClipboard)};
    UInt8 converted[kMaxNameBytes];
    // The strings in packet order: the two labels, then the names.
    auto copyString = [&](CFIndex k) {
      return k < 2 ? static_cast<CFStringRef>(CFRetain(labels[k])) : CopyDestinationName(prefs, k - 2);
    };

    // Two passes over the same strings, so that the packet is allocated
    // once and exactly: first the size.
    size = 2;
    for (CFIndex k = 0; k < 2 + destinations; ++k) {
      CFStringRef string = copyString(k);
      size += 2 + static_cast<size_t>(ConvertName(string, converted));
      CFRelease(string);
    }

    // Then the bytes.
    packet.reset(new (std::nothrow) UInt8[size]);
    if (packet != nullptr) {
      PutUInt16(packet.get(), kDestinationListMarker);
      size_t offset = 2;
      for (CFIndex k = 0; k < 2 + destinations; ++k) {
        CFStringRef string = copyString(k);
        const CFIndex bytes = ConvertName(string, converted);
        CFRelease(string);
        PutUInt16(packet.get() + offset, static_cast<uint16_t>(bytes));
        if (bytes > 0) std::memcpy(packet.get() + offset + 2, converted, static_cast<size_t>(bytes));
        offset += 2 + static_cast<size_t>(bytes);
      }
      stringCount = static_cast<int32_t>(2 + destinations);
    }
    CFRelease(labels[0]);
    CFRelease(labels[1]);
  } else {
    // The empty packet: marker 0 and one string of length 0.
    packet.reset(new (std::nothrow) UInt8[kEmptyPacketSize]());
    size = kEmptyPacketSize;
    stringCount = 1;
  }

  // A failed allocation sends nothing, as does a library without the entry point.
  if (packet != nullptr && DeviceParameterSet != nullptr) {
    DeviceParameterSet(scannerHandle, kDestinationListParameter, stringCount, packet.get(), static_cast<int32_t>(size));
  }

  // The library must not keep the packet: it and the preferences object go
  // at the end of the scope.
  return 0;
}
