// Driving the device simulator from tests: attach, press, detach, read its
// log, and run the calling thread's run loop until something has happened.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Process.h"
#include "Sandbox.h"

namespace testing_support {

std::string DevicesimProgram();
// Runs `devicesim <arguments>` in the current environment (the sandbox's).
RunResult Devicesim(const std::vector<std::string>& arguments);
// Attaches a device and returns its id ("" with a test failure when it did not attach).
std::string AttachDevice(const std::vector<std::string>& extraArguments = {});
// Detaches every device of the current runtime directory; for teardown.
void DetachAllDevices();
// The simulator's log lines of a device.
std::vector<std::string> DeviceLog(const Sandbox& sandbox, const std::string& id);

// Writes an element tree (XML property-list text of the array) as a file that
// `devicesim attach --elements` takes; returns its path.
std::string WriteElementsFile(const Sandbox& sandbox, const std::string& name, const std::string& arrayXml);

// Runs the calling thread's run loop in the default mode, a short turn at a
// time, until the condition holds or the time is up.
bool RunLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the loop for a short while to let anything pending happen; for
// asserting that something did NOT happen after a real signal was handled.
void RunLoopBriefly(std::chrono::milliseconds duration = std::chrono::milliseconds(200));

}  // namespace testing_support
