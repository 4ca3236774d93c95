#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Sandbox.h"
#include "core/Fail.h"
#include "core/Paths.h"

using testing_support::Sandbox;

TEST(FailureInjection, NamedCallFailsOnlyWhileSet) {
  Sandbox sandbox;
  EXPECT_FALSE(platform::CallFails("CFMessagePortCreateLocal"));
  PlatformSetCallFails("CFMessagePortCreateLocal", true);
  EXPECT_TRUE(platform::CallFails("CFMessagePortCreateLocal"));
  EXPECT_FALSE(platform::CallFails("CFMessagePortCreate"));
  PlatformSetCallFails("CFMessagePortCreateLocal", false);
  EXPECT_FALSE(platform::CallFails("CFMessagePortCreateLocal"));
}

TEST(Paths, PlatformPathsResolveUnderTheSystemRoot) {
  Sandbox sandbox;
  EXPECT_EQ(platform::HostPath("/Library/Printers"), sandbox.root() + "/Library/Printers");
  EXPECT_EQ(platform::HostPath("relative/x"), "relative/x");
  EXPECT_EQ(platform::PlatformPath(sandbox.root() + "/Applications/X.app"), "/Applications/X.app");
  EXPECT_EQ(platform::PlatformPath(sandbox.root()), "/");
  EXPECT_EQ(platform::PlatformPath("/elsewhere/x"), "");
  EXPECT_EQ(platform::PlatformPath(sandbox.root() + "x/y"), "");
  EXPECT_EQ(platform::HomeDirectory(), sandbox.home());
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
  chmod(sandbox.runtime().c_str(), 0700);
  EXPECT_EQ(platform::RuntimeDirectory(), sandbox.runtime());
}
