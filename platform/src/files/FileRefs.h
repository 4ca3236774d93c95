// File Manager helpers for the rest of the layer.
#pragma once

#include <Carbon/Files.h>

#include <string>
#include <string_view>

namespace platform {

// The platform path a reference carries ("" when it is not terminated).
std::string FSRefPlatformPath(const FSRef& ref);
std::string FSSpecPlatformPath(const FSSpec& spec);
// The file's path on this machine, under the system root.
std::string FSRefHostPath(const FSRef& ref);
std::string FSSpecHostPath(const FSSpec& spec);

// Fill a reference for an existing file at a platform path. fnfErr when
// nothing exists there, paramErr for a relative or over-long path; the output
// is unchanged on failure.
OSErr MakeFSRef(std::string_view platformPath, FSRef* ref);
OSErr MakeFSSpec(std::string_view platformPath, FSSpec* spec);

}  // namespace platform
