// Shared pieces of the panel tests: a sandbox with the simulator, and element
// trees written as the device would publish them.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <string>

#include "DeviceSim.h"
#include "Sandbox.h"
#include "core/ScannerStatus.h"
#include "core/DeviceIdentifiers.h"
#include "panel/PanelButtonReader.h"

namespace panel_test {

class PanelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing_support::DetachAllDevices();
    PlatformClearCallFailures();
  }

  // The XML of one element dictionary, with "Size" unless told otherwise.
  static std::string Element(int cookie, int usage, bool withSize = true, const std::string& children = "") {
    std::string xml = "<dict><key>ElementCookie</key><integer>" + std::to_string(cookie) +
                      "</integer><key>Usage</key><integer>" + std::to_string(usage) +
                      "</integer><key>UsagePage</key><integer>65280</integer><key>Type</key><integer>1</integer>";
    if (withSize) xml += "<key>Size</key><integer>8</integer>";
    if (!children.empty()) xml += "<key>Elements</key><array>" + children + "</array>";
    return xml + "</dict>";
  }

  // Attaches a device whose element tree is the given array contents.
  std::string AttachWithElements(const std::string& name, const std::string& arrayContents) {
    std::string file = testing_support::WriteElementsFile(sandbox, name, "<array>" + arrayContents + "</array>");
    return testing_support::AttachDevice({"--name", name, "--elements", file});
  }

  testing_support::Sandbox sandbox;
};

// The stored "IsNetworkScanning": 1 true, 0 false, -1 absent or not a boolean.
inline int NetworkScanningOf() {
  CFPropertyListRef value = ScannerStatus::CopyValue(kStatusKeyIsNetworkScanning);
  int state = -1;
  if (value != nullptr && CFGetTypeID(value) == CFBooleanGetTypeID()) {
    state = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? 1 : 0;
  }
  if (value != nullptr) CFRelease(value);
  return state;
}

}  // namespace panel_test
