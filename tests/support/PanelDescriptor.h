// The operator panel's HID report descriptor, as the device gives it.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

// A vendor-defined usage page: usages 8 and 9 (kind and direct) in an inner
// collection, usage 3 (rsln) beside it, one byte each. Its input reports are
// three bytes, without a report ID, and its elements get the cookies 3, 4
// and 5.
inline const std::vector<uint8_t> kPanelDescriptor = {0x06, 0x00, 0xFF,        // usage page 0xFF00
                                                      0x09, 0x01, 0xA1, 0x01,  // usage 1, application collection
                                                      0x09, 0x02, 0xA1, 0x02,  // usage 2, logical collection
                                                      0x09, 0x08, 0x09, 0x09,  // usages 8, 9
                                                      0x15, 0x00, 0x26, 0xFF, 0x00, 0x75,
                                                      0x08, 0x95, 0x02, 0x81, 0x02,        // 2 x 8 bits input
                                                      0xC0,                                // end
                                                      0x09, 0x03, 0x95, 0x01, 0x81, 0x02,  // usage 3, 1 x 8 bits
                                                      0xC0};

}  // namespace testing_support
