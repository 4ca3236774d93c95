// The one place where the Process Manager meets the File Manager's FSSpec:
// LaunchApplication needs the host path an FSSpec names, and
// GetProcessInformation fills an FSSpec for a bundle. Everything else in this
// folder treats FSSpec as opaque.
#pragma once

#include <Carbon/Processes.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The host path of the file the FSSpec names; "" for a null spec.
std::string FSSpecHostPath(const FSSpec* spec);
// Makes the FSSpec name the file at a platform path. False when it cannot.
bool FSSpecFromPlatformPath(std::string_view platformPath, FSSpec* spec);
// For tests: a new FSSpec naming the platform path (it need not exist).
std::shared_ptr<FSSpec> NewFSSpecForTesting(std::string_view platformPath);

}  // namespace platform
