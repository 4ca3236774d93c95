/*
 * Puts a built framework bundle and a fake `open` command into a sandbox, then reads back what the
 * fake recorded. The generated script and ReadOpenLog meet at the path from OpenLogPath, which
 * lies beside the sandbox's root, not inside it.
 */
#include "Panel.h"

#include <sstream>

#include "ScannerLib.h"

namespace testing_support {

std::string BuiltSystemFramework() {
  return std::string(BREVOCK_BINARY_DIR) + "/tools/systemframework/System.framework";
}

void InstallSystemFramework(const Sandbox& sandbox) {
  CopyTree(BuiltSystemFramework(), sandbox.HostPath("/System/Library/Frameworks/System.framework"));
}

std::string OpenLogPath(const Sandbox& sandbox) { return sandbox.base() + "/open.log"; }

std::string InstallOpenStandIn(const Sandbox& sandbox) {
  const std::string folder = sandbox.base() + "/bin";
  MakeDirectories(folder);
  // The log's path is written into the script itself, so the script needs no environment variable
  // to find it. The >> creates the log on the first call and keeps earlier lines.
  WriteFile(folder + "/open",
            // The line is made first and written with one call, so that a
            // reader never sees half of it.
            "#!/bin/sh\n"
            "line=open\n"
            "for argument in \"$@\"; do line=\"$line [$argument]\"; done\n"
            "printf '%s\\n' \"$line\" >> '" +
                OpenLogPath(sandbox) + "'\n",
            0755);
  return folder;
}

std::vector<std::string> ReadOpenLog(const Sandbox& sandbox) {
  std::vector<std::string> lines;
  if (!FileExists(OpenLogPath(sandbox))) return lines;
  std::istringstream text(ReadFile(OpenLogPath(sandbox)));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

}  // namespace testing_support
