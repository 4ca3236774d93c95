// Where the layer keeps things on this machine: the system root under which
// every absolute platform path is resolved, the user's home, and the per-user
// runtime directory for sockets.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// PLATFORM_ROOT, else (when unset or empty) the root the build was configured
// with, PLATFORM_DEFAULT_ROOT; without a trailing slash ("" for "/").
std::string SystemRoot();
// The host path of an absolute platform path ("/Library/…" → "<root>/Library/…").
// A relative path is returned unchanged.
std::string HostPath(std::string_view platformPath);
// The platform path of a host path under the system root, or "" when the host
// path lies outside it.
std::string PlatformPath(std::string_view hostPath);
// $HOME, else the password database's home of the current user.
std::string HomeDirectory();
// The per-user runtime directory (where platform/RuntimeDirectory.h says),
// created with mode 0700 when missing. Returns "" when it cannot be made or
// is not one that platform/RuntimeDirectory.h allows (another user's, open to
// others, not a directory, too long for socket paths): such a directory is
// never used, and the diagnostic handler is told why, once for as long as
// the problem lasts.
std::string RuntimeDirectory();

}  // namespace platform
