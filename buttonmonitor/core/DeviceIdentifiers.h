// The USB identifiers of the one device model that the system supports. Every
// place that names the device (the scanner library, the HID reader, the USB
// matching) uses these two values.
#pragma once

#include <cstdint>

constexpr int32_t kDeviceVendorID = 0x2FB7;
constexpr int32_t kDeviceProductID = 0x0417;
