// The daemon as a real process in a sandbox, and the status values it keeps.
#pragma once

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
std::unique_ptr<ChildProcess> StartDaemon(const Sandbox& sandbox, const std::vector<std::string>& extraEnvironment = {});

// Whether the daemon's network port is served (a live socket in the runtime directory).
bool PortServed(const Sandbox& sandbox);

// A status value as text: "(absent)", "true"/"false", a number, or the string in quotes.
std::string StatusText(const char* key);

// Runs netevent with the arguments; with wait, asks for a reply so that it
// returns only once the daemon has handled the message.
RunResult NetEvent(std::vector<std::string> arguments, bool wait = true);

}  // namespace testing_support
