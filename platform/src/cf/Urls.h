// URL helpers for the rest of the layer.
#pragma once

#include <CoreFoundation/CFURL.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The decoded path of a URL (a platform path for a file URL), without a
// trailing slash; nullopt for null or a path that does not decode.
std::optional<std::string> URLPath(CFURLRef url);
// Whether the URL names a file: a "file:" URL or a bare path.
bool IsFileURL(CFURLRef url);
// A new file URL (owned) for a platform path; null for an empty path.
CFURLRef CreateFileURL(std::string_view platformPath, bool isDirectory);

}  // namespace platform
