/*
 * Picks the scanner for a scan request and fits wanted option values to what a device offers.
 * ChooseDevice takes a configured device first and searches the listed ones only without it;
 * NeedsDeviceList makes the same settings checks, so a caller can tell beforehand whether the list
 * matters. NearestAllowed and MatchMode work on their arguments alone, and nothing here keeps
 * state between calls.
 */
#include "DeviceChoice.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "core/DeviceIdentifiers.h"

namespace scanreceiver {
namespace {

// A file that is missing or unreadable gives "", which the sysfs scan takes as a reason to skip
// the entry.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool AddressCharacter(char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }

}  // namespace

// Takes bus and device number from the name and looks for the sysfs entry with the same pair:
// "libusb:001:004" means bus 1, device 4. Text after the second number is ignored.
UsbIdentifiers UsbIdentifiersFromSysfs(const std::string& deviceName, const std::string& sysfsRoot) {
  size_t at = deviceName.find("libusb:");
  if (at == std::string::npos) return std::nullopt;
  std::string numbers = deviceName.substr(at + 7);
  char* end = nullptr;
  // Base 10 is explicit because the numbers may have leading zeros: "010" is ten here, not octal
  // eight.
  long bus = std::strtol(numbers.c_str(), &end, 10);
  if (end == numbers.c_str() || *end != ':') return std::nullopt;
  const char* deviceText = end + 1;
  long device = std::strtol(deviceText, &end, 10);
  if (end == deviceText) return std::nullopt;

  DIR* folder = opendir(sysfsRoot.c_str());
  if (folder == nullptr) return std::nullopt;
  UsbIdentifiers found;
  while (dirent* entry = readdir(folder)) {
    std::string base = sysfsRoot + "/" + entry->d_name;
    std::string busText = ReadLine(base + "/busnum");
    std::string deviceNumberText = ReadLine(base + "/devnum");
    if (busText.empty() || deviceNumberText.empty()) continue;
    // Compared as numbers, so "001" in the name equals "1" in the file.
    if (std::strtol(busText.c_str(), nullptr, 10) != bus ||
        std::strtol(deviceNumberText.c_str(), nullptr, 10) != device) {
      continue;
    }
    std::string vendor = ReadLine(base + "/idVendor");
    std::string product = ReadLine(base + "/idProduct");
    if (vendor.empty() || product.empty()) continue;
    found = std::make_pair(static_cast<int32_t>(std::strtol(vendor.c_str(), nullptr, 16)),
                           static_cast<int32_t>(std::strtol(product.c_str(), nullptr, 16)));
    // Leaves the loop rather than the function, so that the folder is still closed.
    break;
  }
  closedir(folder);
  return found;
}

bool NameCarriesAddress(const std::string& deviceName, const std::string& address) {
  if (address.empty()) return false;
  // A rejected hit moves the search on by one character, as a later occurrence may still stand
  // alone.
  for (size_t at = deviceName.find(address); at != std::string::npos; at = deviceName.find(address, at + 1)) {
    bool startsClean = at == 0 || !AddressCharacter(deviceName[at - 1]);
    size_t after = at + address.size();
    bool endsClean = after == deviceName.size() || !AddressCharacter(deviceName[after]);
    if (startsClean && endsClean) return true;
  }
  return false;
}

// Keep these conditions in step with ChooseDevice: false means that it answers from the settings
// without looking at the devices.
bool NeedsDeviceList(const ScanRequest& request, const Settings& settings) {
  if (request.network) return settings.networkDevices.find(request.remoteAddress) == settings.networkDevices.end();
  return settings.device.empty();
}

// A network request ends inside its own branch: it never falls back to the configured local device
// or the first listed one, which could be another scanner. Failures leave the first two fields
// empty and fill the third.
DeviceChoice ChooseDevice(const ScanRequest& request, const Settings& settings, const std::vector<DeviceInfo>& devices,
                          const UsbLookup& usbLookup) {
  if (request.network) {
    if (request.remoteAddress.empty()) {
      return {"", "", "the network scan request names no device address"};
    }
    auto configured = settings.networkDevices.find(request.remoteAddress);
    if (configured != settings.networkDevices.end()) {
      return {configured->second, "the device configured for " + request.remoteAddress, ""};
    }
    for (const DeviceInfo& device : devices) {
      if (NameCarriesAddress(device.name, request.remoteAddress)) {
        return {device.name, "the listed device at " + request.remoteAddress, ""};
      }
    }
    return {"", "",
            "no scanner is known at " + request.remoteAddress +
                ": add it to the setting \"NetworkDevices\" (address → SANE device name), or configure SANE so "
                "that it lists the device at that address"};
  }
  if (!settings.device.empty()) return {settings.device, "the configured device", ""};
  if (devices.empty()) {
    return {"", "", "no scanner found: SANE lists no device (is the scanner connected and switched on?)"};
  }
  // The lookup is optional; without it, or when no identifiers match, the first listed device is
  // taken.
  if (usbLookup) {
    for (const DeviceInfo& device : devices) {
      UsbIdentifiers ids = usbLookup(device.name);
      if (ids && ids->first == kDeviceVendorID && ids->second == kDeviceProductID) {
        return {device.name, "the device with this model's USB identifiers", ""};
      }
    }
  }
  return {devices.front().name, "the first device SANE lists", ""};
}

double NearestAllowed(double wanted, const NumericConstraint& constraint) {
  switch (constraint.kind) {
    case NumericConstraint::Kind::kNone:
      return wanted;
    case NumericConstraint::Kind::kRange: {
      // The bounds are put in order first, because std::clamp requires low not to exceed high.
      double low = std::min(constraint.min, constraint.max);
      double high = std::max(constraint.min, constraint.max);
      double value = std::clamp(wanted, low, high);
      if (constraint.quant > 0) {
        // Only whole steps from the minimum are allowed.
        double steps = std::floor((value - low) / constraint.quant);
        double below = low + steps * constraint.quant;
        double above = below + constraint.quant;
        // With range 0 to 100 and steps of 30, 50 lies between 30 and 60 and gives 60; 45 is a tie
        // and gives 30. 100 gives 90, as the next step, 120, is past the range.
        value = above > high || (value - below) <= (above - value) ? below : above;
      }
      return value;
    }
    case NumericConstraint::Kind::kList: {
      if (constraint.values.empty()) return wanted;
      double best = constraint.values.front();
      for (double value : constraint.values) {
        double distance = std::fabs(value - wanted);
        double bestDistance = std::fabs(best - wanted);
        // A tie goes to the smaller value whatever the list's order: 150 between 100 and 200 gives
        // 100.
        if (distance < bestDistance || (distance == bestDistance && value < best)) best = value;
      }
      return best;
    }
  }
  return wanted;
}

std::optional<std::string> MatchMode(const std::string& wanted, const std::vector<std::string>& offered) {
  // Exact names are tried over the whole list first, so that a looser match earlier in it cannot
  // win.
  for (const std::string& mode : offered) {
    if (mode == wanted) return mode;
  }
  std::string want = Lower(wanted);
  // The words backends use for each of the three kinds of scan.
  std::vector<std::string> words;
  if (want == "color" || want == "colour") {
    words = {"color", "colour"};
  } else if (want == "gray" || want == "grey") {
    words = {"gray", "grey"};
  } else if (want == "lineart" || want == "binary" || want == "black & white") {
    words = {"lineart", "binary", "black"};
  } else {
    words = {want};
  }
  // The first offered mode containing one of the words wins, so the device's order decides, not
  // the order of the words. "Color" thus finds "24bit Color", and the result keeps the offered
  // spelling.
  for (const std::string& mode : offered) {
    std::string lower = Lower(mode);
    for (const std::string& word : words) {
      if (lower.find(word) != std::string::npos) return mode;
    }
  }
  return std::nullopt;
}

}  // namespace scanreceiver
