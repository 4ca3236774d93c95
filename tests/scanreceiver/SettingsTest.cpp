// The receiver's settings as a user writes them, and the default scan folder.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include "Environment.h"
#include "Sandbox.h"
#include "ScanReceiver.h"
#include "Settings.h"

using namespace scanreceiver;
using namespace testing_support;

TEST(SettingsTest, AbsentKeysGiveTheDocumentedDefaults) {
  Sandbox sandbox;
  std::string problems;
  Settings settings = LoadSettings(&problems);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(settings.device, "");
  EXPECT_TRUE(settings.networkDevices.empty());
  // The whole map is compared, so a default entry too many fails the test as surely as a wrong or
  // absent one.
  EXPECT_EQ(settings.resolutions, (std::map<long, long>{{1, 75}, {2, 150}, {3, 300}, {4, 600}, {5, 1200}}));
  EXPECT_EQ(settings.defaultResolution, 300);
  EXPECT_EQ(settings.fileFormat, FileFormat::kPng);
  EXPECT_EQ(settings.scanFolder, "");
  EXPECT_FALSE(settings.scanArea.has_value());
  EXPECT_EQ(settings.queueLimit, 8);
}

TEST(SettingsTest, WrittenValuesAreReadAndWrongOnesNamed) {
  Sandbox sandbox;
  SetReceiverString("Device", "test:1");
  SetReceiverStrings("NetworkDevices", {{"127.0.0.2", "test:0"}});
  SetReceiverStrings("ModeByEvent", {{"z412", "Lineart"}});
  SetReceiverString("FileFormat", "pdf");
  SetReceiverString("ScanFolder", "~/Scanned");
  SetReceiverString("ScanArea", "A4");
  SetReceiverNumber("QueueLimit", 2);
  SetReceiverNumber("DefaultResolution", 200);
  std::string problems;
  Settings settings = LoadSettings(&problems);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(settings.device, "test:1");
  // at() throws when the address is absent, so a dropped entry fails here instead of reading as an
  // empty string.
  EXPECT_EQ(settings.networkDevices.at("127.0.0.2"), "test:0");
  EXPECT_EQ(settings.modeByEvent.at("z412"), "Lineart");
  EXPECT_EQ(settings.modeByEvent.at("z411"), "Color") << "entries not given keep their default";
  EXPECT_EQ(settings.fileFormat, FileFormat::kPdf);
  EXPECT_EQ(settings.scanFolder, sandbox.home() + "/Scanned");
  // Asserted, not expected, because the width below dereferences the optional.
  ASSERT_TRUE(settings.scanArea.has_value());
  EXPECT_EQ(settings.scanArea->widthMm, 210);
  EXPECT_EQ(settings.queueLimit, 2);
  EXPECT_EQ(settings.defaultResolution, 200);

  // Values of the wrong kind keep the default and are each named once.
  SetReceiverNumber("Device", 4);
  SetReceiverString("FileFormat", "tiff");
  SetReceiverString("ScanFolder", "relative/folder");
  SetReceiverString("ScanArea", "large");
  // A number, so the right type: it is the range that must be refused, as "tiff" above is a string
  // with an unknown value.
  SetReceiverNumber("QueueLimit", -1);
  SetReceiverString("Resolutions", "high");
  // Loaded into the same variable, yet a refused value falls back to the default and not to the
  // last good one: the queue limit goes from 2 to 8.
  settings = LoadSettings(&problems);
  EXPECT_EQ(settings.device, "");
  EXPECT_EQ(settings.fileFormat, FileFormat::kPng);
  EXPECT_EQ(settings.scanFolder, "");
  EXPECT_FALSE(settings.scanArea.has_value());
  EXPECT_EQ(settings.queueLimit, 8);
  EXPECT_EQ(settings.resolutions.at(3), 300);
  // The quotes are part of the search, so a message about "NetworkDevices" cannot pass for one
  // about "Device".
  for (const char* key :
       {"\"Device\"", "\"FileFormat\"", "\"ScanFolder\"", "\"ScanArea\"", "\"QueueLimit\"", "\"Resolutions\""}) {
    EXPECT_NE(problems.find(key), std::string::npos) << key << " in: " << problems;
  }
}

TEST(SettingsTest, ResolutionTableEntriesReplaceTheDefaultTable) {
  Sandbox sandbox;
  CFMutableDictionaryRef table =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  long dpi = 400;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberLongType, &dpi);
  CFDictionarySetValue(table, CFSTR("2"), number);
  // This key is no number. It must be reported without costing the valid entry beside it.
  CFDictionarySetValue(table, CFSTR("three"), number);
  SetReceiverSetting("Resolutions", table);
  // The dictionary's callbacks retained the number under both keys, so this gives up only the
  // test's own reference.
  CFRelease(number);
  CFRelease(table);
  std::string problems;
  Settings settings = LoadSettings(&problems);
  // Unlike ModeByEvent, a given table is not merged: the defaults for 1, 3, 4 and 5 are gone, and
  // 2 gives 400 instead of 150.
  EXPECT_EQ(settings.resolutions, (std::map<long, long>{{2, 400}}));
  EXPECT_NE(problems.find("\"Resolutions\""), std::string::npos);
}

TEST(SettingsTest, ScanFolderFollowsTheUsersPicturesFolder) {
  Sandbox sandbox;
  ScopedEnvironment environment;
  environment.Set("XDG_CONFIG_HOME", nullptr);
  // Without a user-dirs.dirs, xdg-user-dir answers the home folder.
  EXPECT_EQ(DefaultScanFolder(), sandbox.home() + "/Scans");
  // The desktop line comes first to show that the entry is picked by its key, and $HOME has to be
  // expanded inside the quotes.
  WriteFile(
      sandbox.home() + "/.config/user-dirs.dirs",
      "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  EXPECT_EQ(DefaultScanFolder(), sandbox.home() + "/Bilder/Scans");
  environment.Set("XDG_CONFIG_HOME", (sandbox.base() + "/config").c_str());
  // The file under ~/.config still names Bilder, so this answer shows that XDG_CONFIG_HOME wins.
  // The trailing slash must not be doubled before Scans.
  WriteFile(sandbox.base() + "/config/user-dirs.dirs", "XDG_PICTURES_DIR=\"/srv/photos/\"\n");
  EXPECT_EQ(DefaultScanFolder(), "/srv/photos/Scans");
}
