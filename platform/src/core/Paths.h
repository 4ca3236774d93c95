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
// The per-user runtime directory (PLATFORM_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/platform, else /tmp/platform-<uid>), created with mode 0700
// when missing. Returns "" when it exists but is not a directory owned by the
// user with mode 0700: such a directory is never used.
std::string RuntimeDirectory();

}  // namespace platform
