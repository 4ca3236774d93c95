/*
 * Drives simulated devices by running the simulator program once per command, and reads what it
 * logged for a device from the sandbox's runtime directory. The two run loop functions let
 * notifications reach the calling thread: one stops as soon as a condition holds, the other runs
 * for a fixed time.
 */
#include "DeviceSim.h"

#include <CoreFoundation/CFRunLoop.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace testing_support {

std::string DevicesimProgram() { return BuiltProgram("tools/devicesim/devicesim"); }

RunResult Devicesim(const std::vector<std::string>& arguments) { return Run(DevicesimProgram(), arguments); }

std::string AttachDevice(const std::vector<std::string>& extraArguments) {
  std::vector<std::string> arguments{"attach"};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  RunResult result = Devicesim(arguments);
  EXPECT_EQ(result.status, 0) << result.err;
  // The id is used in file names such as the log's, so the line end printed after it has to go.
  std::string id = result.out;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

void DetachAllDevices() { Devicesim({"detach", "--all"}); }

std::vector<std::string> DeviceLog(const Sandbox& sandbox, const std::string& id) {
  std::vector<std::string> lines;
  const std::string path = sandbox.runtime() + "/devices/" + id + ".log";
  if (!FileExists(path)) return lines;
  std::istringstream text(ReadFile(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::string WriteElementsFile(const Sandbox& sandbox, const std::string& name, const std::string& arrayXml) {
  const std::string path = sandbox.base() + "/" + name + ".plist";
  WriteFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + arrayXml + "\n</plist>\n");
  return path;
}

bool RunLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition comes before the deadline, so even a zero timeout tests it once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The turn ends after one handled source, so the condition is looked at again at once. A mode
    // without sources or timers returns immediately, and the sleep keeps that from becoming a busy
    // loop.
    if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true) == kCFRunLoopRunFinished) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

void RunLoopBriefly(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false) == kCFRunLoopRunFinished) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace testing_support
