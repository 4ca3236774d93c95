#include "PeerApp.h"

#include <filesystem>
#include <sstream>

#include "Process.h"

namespace testing_support {

void InstallPeerApp(const Sandbox& sandbox, const std::string& bundlePath, const std::string& creator,
                    std::string executableName) {
  std::string bundle = sandbox.HostPath(bundlePath);
  if (executableName.empty()) {
    // stem() drops the folder and the last extension, so "/Library/X/Brevock Kestrio.app" gives
    // "Brevock Kestrio".
    executableName = std::filesystem::path(bundlePath).stem().string();
  }
  WriteFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
            "<key>CFBundleExecutable</key><string>" +
                executableName +
                "</string>\n"
                "<key>CFBundleName</key><string>" +
                executableName +
                "</string>\n"
                "<key>CFBundleSignature</key><string>" +
                creator +
                "</string>\n"
                "<key>CFBundleIdentifier</key><string>com.brevock.standin." +
                creator +
                "</string>\n"
                "</dict></plist>\n");
  std::string executable = bundle + "/Contents/MacOS/" + executableName;
  MakeDirectories(bundle + "/Contents/MacOS");
  // Overwriting lets a test install the same bundle twice; without it copy_file fails when the
  // target exists.
  std::filesystem::copy_file(BuiltProgram("tools/peerapp/peerapp"), executable,
                             std::filesystem::copy_options::overwrite_existing);
}

std::vector<std::string> PeerAppLog(const Sandbox& sandbox, const std::string& creator) {
  std::vector<std::string> lines;
  // ReadFile gives empty text for a log that is not there yet, so the result is then an empty
  // list.
  std::istringstream text(ReadFile(sandbox.runtime() + "/peerapp-" + creator + ".log"));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> PeerAppLines(const Sandbox& sandbox, const std::string& creator,
                                      const std::vector<std::string>& fragments) {
  std::vector<std::string> matching;
  for (const std::string& line : PeerAppLog(sandbox, creator)) {
    // With no fragments this stays true, and all the lines match.
    bool all = true;
    for (const std::string& fragment : fragments) all = all && line.find(fragment) != std::string::npos;
    if (all) matching.push_back(line);
  }
  return matching;
}

std::vector<pid_t> PeerAppPids(const Sandbox& sandbox, const std::string& creator) {
  std::vector<pid_t> pids;
  for (const std::string& line : PeerAppLines(sandbox, creator, {"\"kind\":\"start\""})) {
    // The 6 skips the characters of "pid": with its quotes and colon; stol then stops at the first
    // non-digit.
    pid_t pid = static_cast<pid_t>(std::stol(line.substr(line.find("\"pid\":") + 6)));
    // kill() takes zero and negative numbers as process groups, so such a value must not reach
    // StopPeerApps.
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace testing_support

#include <dirent.h>
#include <signal.h>

namespace testing_support {

void StopPeerApps(const Sandbox& sandbox) {
  DIR* directory = opendir(sandbox.runtime().c_str());
  if (directory == nullptr) return;
  std::vector<std::string> creators;
  while (dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    // The 12 is the prefix's 8 characters plus the suffix's 4: "peerapp-ABCD.log" has 16, which
    // leaves the 4 of "ABCD".
    if (name.starts_with("peerapp-") && name.ends_with(".log")) creators.push_back(name.substr(8, name.size() - 12));
  }
  closedir(directory);
  for (const std::string& creator : creators) {
    for (pid_t pid : PeerAppPids(sandbox, creator)) kill(pid, SIGKILL);
  }
}

}  // namespace testing_support
