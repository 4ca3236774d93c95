// The receiver's pure choices: resolution table and clamping, mode names,
// scan areas, and which device a request goes to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceChoice.h"
#include "Sandbox.h"
#include "Settings.h"
#include "core/DeviceIdentifiers.h"

using namespace scanreceiver;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

// A quant of 0 allows any value between min and max. Otherwise the allowed values are min, min +
// quant and so on, up to max.
NumericConstraint Range(double min, double max, double quant) {
  NumericConstraint c;
  c.kind = NumericConstraint::Kind::kRange;
  c.min = min;
  c.max = max;
  c.quant = quant;
  return c;
}

// The values keep the order given, so NearestAllowed is also tried on a list that is not sorted.
NumericConstraint List(std::vector<double> values) {
  NumericConstraint c;
  c.kind = NumericConstraint::Kind::kList;
  c.values = std::move(values);
  return c;
}

ScanRequest Panel() { return ScanRequest{}; }
ScanRequest Network(const std::string& address) {
  ScanRequest request;
  request.network = true;
  request.remoteAddress = address;
  return request;
}

}  // namespace

// Steps start at the minimum, not at zero: from 75 by 50, a wish for 140 lies between 125 and 175
// and gets 125. The maximum counts only if a step lands on it: from 75 by 100 up to 600 the last
// step is 575, so 590 gets 575 although 600 is nearer. A tie goes to the lower value, in ranges
// and lists alike.
TEST(ResolutionTest, ClampsToTheNearestValueTheDeviceAllows) {
  struct Case {
    const char* what;
    double wanted;
    NumericConstraint constraint;
    double expected;
  } cases[] = {
      {"no constraint", 333, {}, 333},
      {"inside a range of any value", 333, Range(50, 1200, 0), 333},
      {"below the range", 10, Range(50, 1200, 1), 50},
      {"above the range", 2400, Range(50, 1200, 1), 1200},
      {"between steps, nearer the lower", 320, Range(100, 1200, 100), 300},
      {"between steps, nearer the upper", 360, Range(100, 1200, 100), 400},
      {"halfway takes the lower", 350, Range(100, 1200, 100), 300},
      {"steps counted from the minimum", 140, Range(75, 600, 50), 125},
      {"the maximum itself off the steps", 590, Range(75, 600, 100), 575},
      {"a list: the nearest", 400, List({75, 150, 300, 600, 1200}), 300},
      {"a list: a tie takes the lower", 225, List({75, 150, 300, 600}), 150},
      {"a list: above all", 4800, List({75, 150, 300}), 300},
      {"a list in any order", 100, List({600, 75, 150}), 75},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(NearestAllowed(c.wanted, c.constraint), c.expected) << c.what;
}

// A code missing from the table is no error: 6 and 255 get the default just as 0 and -1 do.
TEST(ResolutionTest, PanelValuesMapThroughTheTableAndZeroOrAbsentGiveTheDefault) {
  Settings settings = DefaultSettings();
  struct Case {
    long rsln;
    long dpi;
  } cases[] = {{-1, 300}, {0, 300}, {1, 75}, {2, 150}, {3, 300}, {4, 600}, {5, 1200}, {6, 300}, {255, 300}};
  for (const Case& c : cases) EXPECT_EQ(ResolutionFor(settings, c.rsln), c.dpi) << "rsln " << c.rsln;
  // The table is replaced whole, so code 1 loses its 75 dpi and falls back to the new default of
  // 100.
  settings.resolutions = {{7, 200}};
  settings.defaultResolution = 100;
  EXPECT_EQ(ResolutionFor(settings, 7), 200);
  EXPECT_EQ(ResolutionFor(settings, 1), 100);
}

TEST(ModeTest, EventIDsChooseTheModeAndDeviceNamesAreMatched) {
  Settings settings = DefaultSettings();
  EXPECT_EQ(ModeFor(settings, 0x7A343131), "Color");
  EXPECT_EQ(ModeFor(settings, 0x7A343132), "Gray");
  // The key is the event ID spelled as its four characters: 0x7A, 0x34, 0x31, 0x32 are z, 4, 1, 2.
  // An entry here overrides the Gray that the same ID gave above.
  settings.modeByEvent["z412"] = "Lineart";
  EXPECT_EQ(ModeFor(settings, 0x7A343132), "Lineart");

  // The result is the device's own spelling, since that is what must be handed back to it: Color
  // finds "24bit Color", and Lineart finds "Black & White". When nothing offered fits, there is no
  // result rather than some other mode.
  struct Case {
    std::string wanted;
    std::vector<std::string> offered;
    std::optional<std::string> expected;
  } cases[] = {
      {"Color", {"Lineart", "Gray", "Color"}, "Color"},
      {"Gray", {"Lineart", "Gray", "Color"}, "Gray"},
      {"Color", {"Black & White", "Grayscale", "24bit Color"}, "24bit Color"},
      {"Gray", {"Binary", "True Gray", "Colour"}, "True Gray"},
      {"Color", {"Binary", "Grey"}, std::nullopt},
      {"Lineart", {"Black & White", "Gray"}, "Black & White"},
      {"Halftone", {"Halftone", "Gray"}, "Halftone"},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchMode(c.wanted, c.offered), c.expected) << c.wanted;
}

TEST(ScanAreaTest, NamedSizesAndMillimetres) {
  struct Case {
    std::string text;
    // Needed beside the area because a missing area has two meanings: "device" is valid and sets
    // no limit, while "huge" cannot be read.
    bool valid;
    std::optional<std::pair<double, double>> area;
  } cases[] = {
      {"", true, std::nullopt},           {"device", true, std::nullopt},  {"A4", true, {{210, 297}}},
      {"letter", true, {{215.9, 279.4}}}, {"100x150", true, {{100, 150}}}, {"100x", false, std::nullopt},
      {"x150", false, std::nullopt},      {"-5x10", false, std::nullopt},  {"huge", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Starts as false so that the valid rows pass only if ParseScanArea sets it.
    bool valid = false;
    std::optional<ScanArea> area = ParseScanArea(c.text, &valid);
    EXPECT_EQ(valid, c.valid) << c.text;
    // Stops the test on a mismatch, because the checks below read c.area whenever the parser
    // returned an area.
    ASSERT_EQ(area.has_value(), c.area.has_value()) << c.text;
    if (area) {
      EXPECT_DOUBLE_EQ(area->widthMm, c.area->first) << c.text;
      EXPECT_DOUBLE_EQ(area->heightMm, c.area->second) << c.text;
    }
  }
}

TEST(DeviceChoiceTest, PanelAndNetworkRequestsFindTheirDevice) {
  const std::vector<DeviceInfo> devices = {{"pixma:04A91234_AB", "Canon", "MX", "multi-function peripheral"},
                                           {"genesys:libusb:001:004", "Brevock", "Z417", "flatbed scanner"},
                                           {"escl:http://10.0.0.70:80", "", "", ""},
                                           {"escl:http://10.0.0.7:80", "", "", ""}};
  // Replaces the lookup in the kernel's folders: only the second device has identifiers, and they
  // are the ones ChooseDevice prefers.
  UsbLookup usb = [](const std::string& name) -> UsbIdentifiers {
    if (name == "genesys:libusb:001:004") return std::make_pair(kDeviceVendorID, kDeviceProductID);
    return std::nullopt;
  };
  Settings settings = DefaultSettings();

  DeviceChoice choice = ChooseDevice(Panel(), settings, devices, usb);
  EXPECT_EQ(choice.device, "genesys:libusb:001:004") << "this model's USB identifiers";
  choice = ChooseDevice(Panel(), settings, devices, nullptr);
  EXPECT_EQ(choice.device, "pixma:04A91234_AB") << "without identifiers, the first device";
  choice = ChooseDevice(Panel(), settings, {}, usb);
  EXPECT_EQ(choice.device, "");
  EXPECT_NE(choice.error.find("no scanner found"), std::string::npos);
  // A configured device wins over the USB match and makes listing unnecessary. It stays set for
  // the network cases below, which must not fall back to it.
  settings.device = "net:host:test:0";
  EXPECT_FALSE(NeedsDeviceList(Panel(), settings));
  EXPECT_EQ(ChooseDevice(Panel(), settings, devices, usb).device, "net:host:test:0") << "the configured device";

  // Network: the map first, then a listed name that carries the address whole.
  EXPECT_TRUE(NeedsDeviceList(Network("10.0.0.7"), settings));
  EXPECT_EQ(ChooseDevice(Network("10.0.0.7"), settings, devices, usb).device, "escl:http://10.0.0.7:80");
  // The list still holds a name with this address, so the new answer shows that the map is asked
  // first and that no list is needed then.
  settings.networkDevices["10.0.0.7"] = "airscan:e1:Office";
  EXPECT_FALSE(NeedsDeviceList(Network("10.0.0.7"), settings));
  EXPECT_EQ(ChooseDevice(Network("10.0.0.7"), settings, devices, usb).device, "airscan:e1:Office");
  choice = ChooseDevice(Network("10.0.0.8"), settings, devices, usb);
  EXPECT_EQ(choice.device, "") << "never the configured USB device, never a made-up connection";
  EXPECT_NE(choice.error.find("no scanner is known at 10.0.0.8"), std::string::npos);
  EXPECT_EQ(ChooseDevice(Network(""), settings, devices, usb).device, "");
}

TEST(DeviceChoiceTest, AnAddressCountsOnlyAsAWhole) {
  struct Case {
    const char* name;
    const char* address;
    bool carries;
  } cases[] = {
      {"escl:http://10.0.0.7:80", "10.0.0.7", true},
      {"escl:http://10.0.0.70:80", "10.0.0.7", false},
      {"escl:http://110.0.0.7:80", "10.0.0.7", false},
      {"net:10.0.0.7:test:0", "10.0.0.7", true},
      {"hpaio:/net/x?ip=10.0.0.7", "10.0.0.7", true},
      {"10.0.0.7", "10.0.0.7", true},
      {"test:0", "10.0.0.7", false},
      {"test:0", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NameCarriesAddress(c.name, c.address), c.carries) << c.name;
}

TEST(DeviceChoiceTest, UsbIdentifiersComeFromTheKernelsDeviceFolders) {
  Sandbox sandbox;
  std::string sysfs = sandbox.base() + "/usb";
  // Writes one device folder the way sysfs lays it out, each value in a file of its own ending in
  // a newline. A null vendor or product leaves that file out.
  auto device = [&](const std::string& folder, const char* bus, const char* number, const char* vendor,
                    const char* product) {
    WriteFile(sysfs + "/" + folder + "/busnum", std::string(bus) + "\n");
    WriteFile(sysfs + "/" + folder + "/devnum", std::string(number) + "\n");
    if (vendor != nullptr) WriteFile(sysfs + "/" + folder + "/idVendor", std::string(vendor) + "\n");
    if (product != nullptr) WriteFile(sysfs + "/" + folder + "/idProduct", std::string(product) + "\n");
  };
  // The folder name says nothing about the device number; busnum and devnum do. They hold 1 and 4
  // where the SANE name has 001:004, so the two must be compared as numbers. The identifiers are
  // hexadecimal text: "0417" is 0x0417, not 417.
  device("1-1", "1", "4", "2fb7", "0417");
  device("1-2", "1", "5", "04a9", "1234");
  device("usb1", "1", "1", nullptr, nullptr);
  EXPECT_EQ(UsbIdentifiersFromSysfs("genesys:libusb:001:004", sysfs), std::make_pair(0x2FB7, 0x0417));
  // The backend's name before libusb plays no part; only the bus and device numbers select the
  // folder.
  EXPECT_EQ(UsbIdentifiersFromSysfs("plustek:libusb:001:005", sysfs), std::make_pair(0x04A9, 0x1234));
  // Device 4 exists, but on bus 1: both numbers have to match.
  EXPECT_EQ(UsbIdentifiersFromSysfs("genesys:libusb:002:004", sysfs), std::nullopt);
  EXPECT_EQ(UsbIdentifiersFromSysfs("genesys:libusb:001:001", sysfs), std::nullopt) << "no identifiers there";
  EXPECT_EQ(UsbIdentifiersFromSysfs("test:0", sysfs), std::nullopt);
  EXPECT_EQ(UsbIdentifiersFromSysfs("x:libusb:abc", sysfs), std::nullopt);
  EXPECT_EQ(UsbIdentifiersFromSysfs("genesys:libusb:001:004", sysfs + "/missing"), std::nullopt);
}
