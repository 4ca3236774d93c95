// The scan receiver in tests: installed at the Kestrio application's place in
// a sandbox, SANE limited to its `test` backend (tests/support/sane-sandbox.sh),
// the receiver's event record read back, its settings written, and the images
// it saved decoded with libpng.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Environment.h"
#include "Process.h"
#include "Sandbox.h"

namespace testing_support {

// The executable inside the installed bundle, as a host path.
std::string InstalledReceiverProgram(const Sandbox& sandbox);
// Copies the built receiver bundle to the Kestrio application's place.
void InstallScanReceiver(const Sandbox& sandbox);

// What the test backend is to do; see sane-sandbox.sh.
struct SaneTestSetup {
  int devices = 2;
  std::string page = "80x100";  // millimetres
  std::string picture = "Color pattern";
  std::string readStatus = "Default";
  int readDelayMicroseconds = 0;
  long unplugAfterBytes = 0;  // 0: the devices stay
};
// Writes the configuration folder.
void WriteSaneConfig(const std::string& folder, const SaneTestSetup& setup = {});

// The environment of a receiver test, for this process and every child: SANE
// with only its test backend (one folder for the whole test process, as SANE
// reads its folder's name once) and the tests' unplug backend, the receiver's
// event record in the runtime directory, the clipboard server of this build,
// and no desktop to notify or to offer the clipboard on. Restored when it goes.
class ScanReceiverEnvironment {
 public:
  explicit ScanReceiverEnvironment(const Sandbox& sandbox, const SaneTestSetup& setup = {});
  const std::string& saneFolder() const { return saneFolder_; }
  const std::string& eventLog() const { return eventLog_; }
  void Reconfigure(const SaneTestSetup& setup) const { WriteSaneConfig(saneFolder_, setup); }

 private:
  std::string saneFolder_;
  std::string eventLog_;
  ScopedEnvironment environment_;
};

// The receiver's event record lines that contain every fragment.
std::vector<std::string> ReceiverEvents(const ScanReceiverEnvironment& environment,
                                        const std::vector<std::string>& fragments = {});
// Waits until at least count such lines are there; the last of them ("" when none came).
std::string WaitForReceiverEvent(const ScanReceiverEnvironment& environment, const std::vector<std::string>& fragments,
                                 size_t count = 1);
// A field of a JSON line: text without its quotes, or a number's text.
std::string JsonField(const std::string& line, const std::string& name);

// Ends every receiver that recorded a start, and waits for each to go.
void StopReceivers(const ScanReceiverEnvironment& environment);

// The receiver's settings (domain com.brevock.scanreceiver); value null removes.
void SetReceiverSetting(const char* key, CFPropertyListRef value);
void SetReceiverString(const char* key, const std::string& value);
void SetReceiverNumber(const char* key, long value);
void SetReceiverStrings(const char* key, const std::vector<std::pair<std::string, std::string>>& entries);

struct DecodedImage {
  bool ok = false;
  std::string error;
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;             // 1 grey, 3 RGB
  int depth = 0;                // bits a sample
  std::vector<uint8_t> pixels;  // rows one after another, as the file stores them
};
// Decodes a PNG file with libpng.
DecodedImage DecodePng(const std::string& path);

// The names in a folder (without "." and ".."), sorted.
std::vector<std::string> FolderEntries(const std::string& folder);

// The pixel count along a side of that many millimetres at that resolution,
// as a scanner makes it (whole pixels, rounded down).
uint32_t PixelsFor(double millimetres, double dpi);

}  // namespace testing_support
