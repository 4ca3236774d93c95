/*
 * Checks the ground that the other platform calls stand on: failures injected by name, the mapping
 * between platform and host paths, the choice of the runtime directory, and the delivery of
 * diagnostics. The path tests build a Sandbox first, then change environment variables or file
 * modes and ask the same function again, so they also show that answers follow the current state.
 * The diagnostic tests install a callback that writes into a local list. That callback has to be
 * taken out again before the list goes out of scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <platform/RuntimeDirectory.h>

#include "Environment.h"
#include "Sandbox.h"
#include "base/Diagnostics.h"
#include "base/Fail.h"
#include "base/Paths.h"

using testing_support::Sandbox;
using testing_support::WriteFile;

TEST(FailureInjection, NamedCallFailsOnlyWhileSet) {
  Sandbox sandbox;
  EXPECT_FALSE(platform::CallFails("CFMessagePortCreateLocal"));
  PlatformSetCallFails("CFMessagePortCreateLocal", true);
  EXPECT_TRUE(platform::CallFails("CFMessagePortCreateLocal"));
  // The whole name must match: this one is a prefix of the name that was set and still does not
  // fail.
  EXPECT_FALSE(platform::CallFails("CFMessagePortCreate"));
  PlatformSetCallFails("CFMessagePortCreateLocal", false);
  EXPECT_FALSE(platform::CallFails("CFMessagePortCreateLocal"));
}

TEST(Paths, PlatformPathsResolveUnderTheSystemRoot) {
  Sandbox sandbox;
  EXPECT_EQ(platform::HostPath("/Library/Printers"), sandbox.root() + "/Library/Printers");
  // Only absolute paths are placed under the root; a relative one comes back unchanged.
  EXPECT_EQ(platform::HostPath("relative/x"), "relative/x");
  EXPECT_EQ(platform::PlatformPath(sandbox.root() + "/Applications/X.app"), "/Applications/X.app");
  // The root itself maps to "/" and not to the empty string, which stands for a path outside the
  // root.
  EXPECT_EQ(platform::PlatformPath(sandbox.root()), "/");
  EXPECT_EQ(platform::PlatformPath("/elsewhere/x"), "");
  // Shares the root's characters but not its last path component: for a root "/tmp/r" this is
  // "/tmp/rx/y". A plain prefix comparison would wrongly accept it.
  EXPECT_EQ(platform::PlatformPath(sandbox.root() + "x/y"), "");
  EXPECT_EQ(platform::HomeDirectory(), sandbox.home());
}

// Without PLATFORM_ROOT the programs use the root that the installed system
// brings; PLATFORM_ROOT still names any other, the machine's own "/" included.
TEST(Paths, SystemRootIsTheBuiltInOneUnlessPlatformRootNamesAnother) {
  Sandbox sandbox;
  const std::string builtIn = PLATFORM_DEFAULT_ROOT;
  ASSERT_EQ(builtIn.front(), '/');
  // A root of "/" is held as the empty string, so that appending "/Library/Printers" does not give
  // a double slash.
  const std::string builtInResolved = builtIn == "/" ? "" : builtIn;
  // An empty variable counts as unset, while trailing slashes are dropped: "/srv/root//" gives
  // "/srv/root".
  const struct {
    const char* value;  // nullptr: unset
    std::string root;
  } cases[] = {
      {nullptr, builtInResolved},
      {"", builtInResolved},
      {"/", ""},
      {"/srv/root//", "/srv/root"},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("PLATFORM_ROOT");
    } else {
      setenv("PLATFORM_ROOT", c.value, 1);
    }
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(platform::SystemRoot(), c.root);
    EXPECT_EQ(platform::HostPath("/Library/Printers"), c.root + "/Library/Printers");
  }
}

TEST(Paths, RuntimeDirectoryIsCreatedPrivate) {
  Sandbox sandbox;
  // Neither "fresh" nor "run" is made here, so the call has to create the path itself.
  std::string dir = sandbox.base() + "/fresh/run";
  setenv("PLATFORM_RUNTIME_DIR", dir.c_str(), 1);
  EXPECT_EQ(platform::RuntimeDirectory(), dir);
  struct stat info {};
  ASSERT_EQ(stat(dir.c_str(), &info), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(Paths, RuntimeDirectoryOpenToOthersIsRefused) {
  Sandbox sandbox;
  chmod(sandbox.runtime().c_str(), 0755);
  EXPECT_EQ(platform::RuntimeDirectory(), "");
  chmod(sandbox.runtime().c_str(), 0700);
  // The refusal is not remembered: as soon as the mode is 0700 again, the same directory is
  // accepted.
  EXPECT_EQ(platform::RuntimeDirectory(), sandbox.runtime());
}

namespace {

struct Recorded {
  std::vector<std::pair<int, std::string>> lines;
};

// The context is the Recorded passed along with the handler. The text is copied into a string, so
// the message pointer need not outlive the call.
void Record(int priority, const char* message, void* context) {
  static_cast<Recorded*>(context)->lines.emplace_back(priority, message);
}

}  // namespace

TEST(Diagnostics, ReachTheInstalledHandlerOnlyWhileInstalled) {
  Recorded recorded;
  platform::Diagnose(kPlatformPriorityError, "dropped: no handler yet");
  PlatformSetDiagnosticHandler(Record, &recorded);
  platform::Diagnose(kPlatformPriorityWarning, "preferences: disk full");
  // Also needed because the handler holds the address of a local variable.
  PlatformSetDiagnosticHandler(nullptr, nullptr);
  platform::Diagnose(kPlatformPriorityError, "dropped again");
  // Stops the test here if nothing arrived, since the next line reads element 0.
  ASSERT_EQ(recorded.lines.size(), 1u);
  EXPECT_EQ(recorded.lines[0], std::make_pair(int{kPlatformPriorityWarning}, std::string("preferences: disk full")));
}

TEST(Diagnostics, StderrWriterPrefixesThePriorityForTheJournal) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Keeps the real stderr reachable while descriptor 2 points into the pipe.
  int savedStderr = dup(STDERR_FILENO);
  dup2(pipeFds[1], STDERR_FILENO);
  PlatformWriteDiagnosticToStderr(kPlatformPriorityError, "runtime directory unusable", nullptr);
  // Restored before any expectation runs, so that a failure message cannot end up in the pipe.
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  // This was the last open write end. With it closed, the read below returns 0 instead of blocking
  // if nothing was written.
  close(pipeFds[1]);
  char buffer[128] = {};
  ssize_t count = read(pipeFds[0], buffer, sizeof buffer - 1);
  close(pipeFds[0]);
  // A failed read returns -1, which as a size would be huge, so it is taken as length 0.
  EXPECT_EQ(std::string(buffer, count > 0 ? static_cast<size_t>(count) : 0), "<3>runtime directory unusable\n");
}

namespace {

// Records the diagnostics of one scope.
class RecordedDiagnostics {
 public:
  RecordedDiagnostics() { PlatformSetDiagnosticHandler(Record, &recorded_); }
  // Leaves no handler at all rather than an earlier one, so these objects must not be nested.
  ~RecordedDiagnostics() { PlatformSetDiagnosticHandler(nullptr, nullptr); }
  const std::vector<std::pair<int, std::string>>& lines() const { return recorded_.lines; }

 private:
  Recorded recorded_;
};

// Cuts the host name at its first dot: "build7.example.org" gives "build7", and a name without a
// dot stays whole. The buffer starts zeroed and its last byte is held back, so a truncated name is
// still terminated.
std::string ShortHostName() {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::string name = host;
  return name.substr(0, name.find('.'));
}

}  // namespace

TEST(Paths, RuntimeDirectoryDefaultsToXdgElseToAPrivateFolderInTheHome) {
  Sandbox sandbox;
  testing_support::ScopedEnvironment environment;
  environment.Set("PLATFORM_RUNTIME_DIR", nullptr);
  const std::string xdg = sandbox.base() + "/xdg";
  testing_support::MakeDirectories(xdg, 0700);
  environment.Set("XDG_RUNTIME_DIR", xdg.c_str());
  EXPECT_EQ(platform::RuntimeDirectory(), xdg + "/platform");

  // Without XDG_RUNTIME_DIR: in the home, per host, made private.
  environment.Set("XDG_RUNTIME_DIR", nullptr);
  const std::string expected = sandbox.home() + "/.cache/platform/" + ShortHostName();
  EXPECT_EQ(platform::RuntimeDirectory(), expected);
  struct stat info {};
  ASSERT_EQ(lstat(expected.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Trailing slashes in HOME must not show up in the result.
  environment.Set("HOME", (sandbox.home() + "//").c_str());
  EXPECT_EQ(platform::RuntimeDirectory(), expected);
}

TEST(Paths, AnUnusableRuntimeDirectoryIsToldOnceWhileItLasts) {
  Sandbox sandbox;
  const std::string base = sandbox.base();
  WriteFile(base + "/file", "x", 0600);
  testing_support::MakeDirectories(base + "/open", 0777);
  testing_support::MakeDirectories(base + "/group", 0750);
  // The target is a usable directory, so the refusal can only be due to the link itself.
  ASSERT_EQ(symlink(sandbox.runtime().c_str(), (base + "/link").c_str()), 0);
  // The last component alone has the maximum length, so the whole path exceeds it whatever the
  // sandbox's base is.
  const std::string tooLong = base + "/" + std::string(PLATFORM_RUNTIME_DIRECTORY_MAX_LENGTH, 'x');
  struct Case {
    std::string dir;
    std::string why;
  } cases[] = {
      {base + "/file", "it is not a directory"},
      {base + "/open", "its mode is 0777, not 0700"},
      {base + "/group", "its mode is 0750, not 0700"},
      {base + "/link", "it is a symbolic link"},
      {base + "/file/run", "cannot create " + base + "/file/run: Not a directory"},
      {tooLong,
       "its path is " + std::to_string(tooLong.size()) + " bytes long, and sockets in it need it to be at most " +
           std::to_string(PLATFORM_RUNTIME_DIRECTORY_MAX_LENGTH) + " (set PLATFORM_RUNTIME_DIR to a shorter one)"},
  };
  RecordedDiagnostics recorded;
  size_t told = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    setenv("PLATFORM_RUNTIME_DIR", c.dir.c_str(), 1);
    // Each of the three calls fails, but only the first may report it.
    for (int call = 0; call < 3; ++call) EXPECT_EQ(platform::RuntimeDirectory(), "");
    // The count rises by one per case, so a changed problem is told even though the previous one
    // was never resolved.
    ASSERT_EQ(recorded.lines().size(), ++told);
    EXPECT_EQ(recorded.lines().back(),
              std::make_pair(int{kPlatformPriorityError}, "runtime directory " + c.dir + " cannot be used: " + c.why));
  }

  // Once it has been usable, the same problem is told again.
  setenv("PLATFORM_RUNTIME_DIR", sandbox.runtime().c_str(), 1);
  EXPECT_EQ(platform::RuntimeDirectory(), sandbox.runtime());
  setenv("PLATFORM_RUNTIME_DIR", (base + "/open").c_str(), 1);
  EXPECT_EQ(platform::RuntimeDirectory(), "");
  EXPECT_EQ(platform::RuntimeDirectory(), "");
  // The first refusal after the success is told, the second is not.
  EXPECT_EQ(recorded.lines().size(), told + 1);
}
