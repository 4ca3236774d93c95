// Hooks for tests: live-resource counts and named-call failure injection.
// Programs never call these; a program under test is steered through the
// PLATFORM_FAIL environment variable instead (a comma-separated list of call
// names that are to fail).
#pragma once

enum class PlatformResourceKind : int {
  CFObjects = 0,  // CF-style objects (strings, numbers, collections, ports, bundles …)
  AEDescriptors,  // Apple Event descriptors holding data
  IOObjects,      // IOKit objects, interfaces and ports
  Pointers,       // NewPtr blocks
  Count,
};

// Number of resources of that kind currently alive in this process.
long PlatformLiveCount(PlatformResourceKind kind);

// Makes the named platform call fail (true) or behave normally again (false).
void PlatformSetCallFails(const char* callName, bool fails);
// Undoes every PlatformSetCallFails and forgets PLATFORM_FAIL.
void PlatformClearCallFailures();
