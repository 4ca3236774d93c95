// Which scanner a request goes to, and which of its values to ask for: pure
// functions on what SANE reported, so that each rule can be tested alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ScanRequest.h"
#include "Settings.h"

namespace scanreceiver {

// One device as sane_get_devices lists it.
struct DeviceInfo {
  std::string name;
  std::string vendor;
  std::string model;
  std::string type;
};

// The USB vendor and product of a SANE device, or nothing when it is not a
// USB device this machine can name.
using UsbIdentifiers = std::optional<std::pair<int32_t, int32_t>>;
using UsbLookup = std::function<UsbIdentifiers(const std::string& deviceName)>;

// The USB identifiers of a device whose SANE name carries a libusb bus and
// device number ("genesys:libusb:001:004"), read from the kernel's USB device
// folders under sysfsRoot ("/sys/bus/usb/devices").
UsbIdentifiers UsbIdentifiersFromSysfs(const std::string& deviceName,
                                       const std::string& sysfsRoot = "/sys/bus/usb/devices");

// Whether a device name carries the IPv4 address as a whole
// ("escl:http://10.0.0.7:80" carries 10.0.0.7, but not 10.0.0.70).
bool NameCarriesAddress(const std::string& deviceName, const std::string& address);

struct DeviceChoice {
  std::string device;  // the SANE name to open; "" when none
  std::string how;     // why this one, for the journal
  std::string error;   // why none, for the user
};

// Whether choosing needs the device list; a configured device does not.
bool NeedsDeviceList(const ScanRequest& request, const Settings& settings);

// A panel (USB) request: the configured device, else the first listed device
// with the daemon's USB vendor and product, else the first listed device. A
// network request: the configured device of its address, else a listed device
// whose name carries the address, else none: the receiver never connects to
// an address on its own.
DeviceChoice ChooseDevice(const ScanRequest& request, const Settings& settings, const std::vector<DeviceInfo>& devices,
                          const UsbLookup& usbLookup);

// What a device allows for a numeric option.
struct NumericConstraint {
  enum class Kind { kNone, kRange, kList } kind = Kind::kNone;
  double min = 0;
  double max = 0;
  double quant = 0;            // 0: any value in the range
  std::vector<double> values;  // for a list
};

// The allowed value nearest to the wanted one (the lower one on a tie).
double NearestAllowed(double wanted, const NumericConstraint& constraint);

// The device's name for a mode ("Color" → "Color", "24bit Color", "Colour" …)
// from its list; nothing when it offers no such mode.
std::optional<std::string> MatchMode(const std::string& wanted, const std::vector<std::string>& offered);

}  // namespace scanreceiver
