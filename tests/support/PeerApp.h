// The peerapp stand-in in a sandbox: installed as one of the maker's
// applications, and its log read back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Sandbox.h"

namespace testing_support {

// Where the outside applications live, as platform paths.
inline constexpr const char* kKestrioBundle = "/Library/Printers/Brevock/2007/Brevock Kestrio.app";
inline constexpr const char* kCardReaderBundle = "/Library/Printers/Brevock/2007/Brevock Network Card Reader.app";
inline constexpr const char* kUtilityBundle = "/Library/Printers/Brevock/2007/Brevock Printer Utility.app";

// Copies peerapp into an application bundle at the platform path, with an
// Info.plist naming creator (four characters) and its executable. The
// executable's name defaults to the bundle's name without ".app".
void InstallPeerApp(const Sandbox& sandbox, const std::string& bundlePath, const std::string& creator,
                    std::string executableName = "");

// The JSON lines peerapp logged for that creator so far.
std::vector<std::string> PeerAppLog(const Sandbox& sandbox, const std::string& creator);
// The logged lines that contain every one of the fragments.
std::vector<std::string> PeerAppLines(const Sandbox& sandbox, const std::string& creator,
                                      const std::vector<std::string>& fragments);
// The pids of the copies of that creator that have started so far, in order.
std::vector<pid_t> PeerAppPids(const Sandbox& sandbox, const std::string& creator);

}  // namespace testing_support

namespace testing_support {

// Ends every peerapp process that logged a start in this sandbox (they run
// detached, so nothing else would).
void StopPeerApps(const Sandbox& sandbox);

}  // namespace testing_support
