/*
 * Checks three process-wide services: forcing a named call to fail, mapping between platform paths
 * and host paths, and passing diagnostics to a handler or to stderr. The failure and path tests
 * start with a Sandbox, which supplies the directories they compare against. Some then change an
 * environment variable or a file mode and ask again, so the path functions must look at the
 * present state and not keep a first answer. The diagnostics tests use no sandbox and put the
 * handler or descriptor 2 back before they check what arrived.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Sandbox.h"
#include "core/Diagnostics.h"
#include "core/Fail.h"
#include "core/Paths.h"

using testing_support::Sandbox;

TEST(FailureInjection, NamedCallFailsOnlyWhileSet) {
  Sandbox sandbox;
  EXPECT_FALSE(platform::CallFails("CFMessagePortCreateLocal"));
  PlatformSetCallFails("CFMessagePortCreateLocal", true);
  EXPECT_TRUE(platform::CallFails("CFMessagePortCreateLocal"));
  // This name is a prefix of the failing one, so the names must be compared whole.
  EXPECT_FALSE(platform::CallFails("CFMessagePortCreate"));
  PlatformSetCallFails("CFMessagePortCreateLocal", false);
  EXPECT_FALSE(platform::CallFails("CFMessagePortCreateLocal"));
}

TEST(Paths, PlatformPathsResolveUnderTheSystemRoot) {
  Sandbox sandbox;
  EXPECT_EQ(platform::HostPath("/Library/Printers"), sandbox.root() + "/Library/Printers");
  EXPECT_EQ(platform::HostPath("relative/x"), "relative/x");
  EXPECT_EQ(platform::PlatformPath(sandbox.root() + "/Applications/X.app"), "/Applications/X.app");
  // The root itself maps to "/", because an empty result means that the path lies outside the
  // root.
  EXPECT_EQ(platform::PlatformPath(sandbox.root()), "/");
  EXPECT_EQ(platform::PlatformPath("/elsewhere/x"), "");
  // The root must end at a slash: with a root of /tmp/r, the path /tmp/rx/y shares its characters
  // but is not inside it.
  EXPECT_EQ(platform::PlatformPath(sandbox.root() + "x/y"), "");
  EXPECT_EQ(platform::HomeDirectory(), sandbox.home());
}

// Without PLATFORM_ROOT the programs use the root that the installed system
// brings; PLATFORM_ROOT still names any other, the machine's own "/" included.
TEST(Paths, SystemRootIsTheBuiltInOneUnlessPlatformRootNamesAnother) {
  Sandbox sandbox;
  const std::string builtIn = PLATFORM_DEFAULT_ROOT;
  ASSERT_EQ(builtIn.front(), '/');
  // A root of "/" is held as the empty string, so that root + "/Library/Printers" does not begin
  // with two slashes.
  const std::string builtInResolved = builtIn == "/" ? "" : builtIn;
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
  std::string dir = sandbox.base() + "/fresh/run";
  setenv("PLATFORM_RUNTIME_DIR", dir.c_str(), 1);
  EXPECT_EQ(platform::RuntimeDirectory(), dir);
  struct stat info {};
  ASSERT_EQ(stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(Paths, RuntimeDirectoryOpenToOthersIsRefused) {
  Sandbox sandbox;
  chmod(sandbox.runtime().c_str(), 0755);
  EXPECT_EQ(platform::RuntimeDirectory(), "");
  // The same call succeeds once the mode is tightened, so a refusal must not be remembered.
  chmod(sandbox.runtime().c_str(), 0700);
  EXPECT_EQ(platform::RuntimeDirectory(), sandbox.runtime());
}

namespace {

struct Recorded {
  std::vector<std::pair<int, std::string>> lines;
};

void Record(int priority, const char* message, void* context) {
  static_cast<Recorded*>(context)->lines.emplace_back(priority, message);
}

}  // namespace

TEST(Diagnostics, ReachTheInstalledHandlerOnlyWhileInstalled) {
  Recorded recorded;
  platform::Diagnose(kPlatformPriorityError, "dropped: no handler yet");
  PlatformSetDiagnosticHandler(Record, &recorded);
  platform::Diagnose(kPlatformPriorityWarning, "preferences: disk full");
  PlatformSetDiagnosticHandler(nullptr, nullptr);
  platform::Diagnose(kPlatformPriorityError, "dropped again");
  // One line means that the first message was dropped, not held back and delivered when the
  // handler was installed.
  ASSERT_EQ(recorded.lines.size(), 1u);
  EXPECT_EQ(recorded.lines[0], std::make_pair(int{kPlatformPriorityWarning}, std::string("preferences: disk full")));
}

TEST(Diagnostics, StderrWriterPrefixesThePriorityForTheJournal) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int savedStderr = dup(STDERR_FILENO);
  dup2(pipeFds[1], STDERR_FILENO);
  PlatformWriteDiagnosticToStderr(kPlatformPriorityError, "runtime directory unusable", nullptr);
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  // Descriptor 2 was restored above, so this closes the last write end. If nothing had been
  // written, the read below would return 0 instead of blocking.
  close(pipeFds[1]);
  char buffer[128] = {};
  ssize_t count = read(pipeFds[0], buffer, sizeof buffer - 1);
  close(pipeFds[0]);
  EXPECT_EQ(std::string(buffer, count > 0 ? static_cast<size_t>(count) : 0), "<3>runtime directory unusable\n");
}
