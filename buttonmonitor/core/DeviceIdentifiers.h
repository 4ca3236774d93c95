// The identifiers of the one device model that the system supports. Every
// place that names the device (the scanner library, the HID reader, the USB
// matching, and the device simulator that stands in for it) uses these values.
#pragma once

#include <cstdint>

// The USB vendor and product identifiers.
constexpr int32_t kDeviceVendorID = 0x2FB7;
constexpr int32_t kDeviceProductID = 0x0417;

// The HID usages of the three elements that carry the operator panel's
// values: the kind of button pressed, and the direct and 'rsln' values that a
// scan request passes on. Only the usage is matched, never the usage page.
constexpr int32_t kPanelKindUsage = 8;
constexpr int32_t kPanelDirectUsage = 9;
constexpr int32_t kPanelRslnUsage = 3;
