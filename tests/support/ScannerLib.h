// The stand-in scanner library for tests: where the build put its bundles,
// installing one into a sandbox where the daemon looks for it, and reading the
// calls it logged.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Sandbox.h"

namespace testing_support {

// The platform path at which the daemon finds the scanner library bundle.
inline constexpr const char* kScannerLibInstallPath =
    "/Library/Application Support/Brevock/Z417-Z619 Series Scanner.bundle/Contents/SharedSupport/"
    "Z417-Z619ScannerLib.bundle";

// The library bundle built in this tree: with every entry point, or without
// the named one ("EnableScannerEx", "EndNetworkScan" …).
std::string BuiltScannerLibBundle(const std::string& withoutEntryPoint = "");

// Copies a built library bundle (the whole directory tree) into the sandbox's
// root at kScannerLibInstallPath, replacing what was there.
void InstallScannerLib(const Sandbox& sandbox, const std::string& builtBundle = BuiltScannerLibBundle());

// One logged call. Numbers, the packet's strings (UTF-8) and its bytes as hex.
struct ScannerLibCall {
  std::string call;
  std::map<std::string, long> numbers;
  std::vector<std::string> strings;
  std::string hex;
  bool complete = false;

  long Number(const std::string& name) const;
};

// The stand-in's default log for this sandbox (<runtime>/scannerlib.log).
std::string ScannerLibLogPath(const Sandbox& sandbox);
// Every call in the log, in order (none when the file is missing).
std::vector<ScannerLibCall> ReadScannerLibLog(const std::string& path);
// Only the names of the calls, in order.
std::vector<std::string> ScannerLibCallNames(const std::string& path);

}  // namespace testing_support
