// The daemon as a real process in a sandbox, and the status values it keeps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Process.h"
#include "Sandbox.h"

namespace testing_support {

// The built daemon, inside its application bundle.
std::string DaemonProgram();

// Starts buttonmonitor and waits until it serves its port and has published
// its status; extraEnvironment as for ChildProcess.
std::unique_ptr<ChildProcess> StartDaemon(const Sandbox& sandbox,
                                          const std::vector<std::string>& extraEnvironment = {});

// As StartDaemon, but the daemon runs as this (root) process would without
// root's power to pass over file permissions (CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH), so that a file's mode can refuse it as it would
// refuse an ordinary user.
std::unique_ptr<ChildProcess> StartDaemonBoundByFileModes(const Sandbox& sandbox,
                                                          const std::vector<std::string>& extraEnvironment = {});

// Whether the daemon's network port is served (a live socket in the runtime directory).
bool PortServed(const Sandbox& sandbox);

// A status value as text: "(absent)", "true"/"false", a number, or the string in quotes.
std::string StatusText(const char* key);

// Runs netevent with the arguments; with wait, asks for a reply so that it
// returns only once the daemon has handled the message.
RunResult NetEvent(std::vector<std::string> arguments, bool wait = true);

// A test of the daemon as a process: a sandbox with the Kestrio stand-in
// installed, the daemon once a test starts it, and Kestrio once a test runs
// it. At the end the daemon must stop with status 0 on SIGTERM, and the
// simulated devices and the stand-ins go with the test.
class DaemonTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the Kestrio stand-in and waits until it takes events.
  void StartKestrioRunning();
  // The events the stand-in of this creator has logged that contain every fragment.
  std::vector<std::string> Events(const char* creator, std::vector<std::string> fragments = {}) const;

  Sandbox sandbox;
  std::unique_ptr<ChildProcess> daemon;
  std::unique_ptr<ChildProcess> kestrio;
};

}  // namespace testing_support
