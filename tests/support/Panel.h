// Helpers for the panel tests: the System.framework stand-in and the `open`
// command stand-in that records how it was called.
#pragma once

#include <string>
#include <vector>

#include "Sandbox.h"

namespace testing_support {

// The System.framework bundle built in this tree.
std::string BuiltSystemFramework();
// Copies it into the sandbox's /System/Library/Frameworks.
void InstallSystemFramework(const Sandbox& sandbox);

// Writes an `open` command into <sandbox base>/bin that appends one line per
// call to OpenLogPath(sandbox): "open" and each argument in brackets, e.g.
// "open [/Applications/Image Capture.app]". Returns the folder to put first
// on PATH.
std::string InstallOpenStandIn(const Sandbox& sandbox);
std::string OpenLogPath(const Sandbox& sandbox);
// The recorded lines (none when `open` never ran).
std::vector<std::string> ReadOpenLog(const Sandbox& sandbox);

}  // namespace testing_support
