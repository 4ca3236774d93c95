// The command line every program and tool shares, run as real processes in a
// sandbox: --help prints the usage on standard output with status 0,
// --version prints "NAME VERSION" with status 0, and bad usage says what was
// wrong and how the command line goes on standard error with status 2. None
// of them does anything else: nothing appears in the runtime directory (no
// port, no registration, no instance claim, no device, no log).
#include <BrevockVersion.h>
#include <Carbon/Carbon.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceSim.h"
#include "PeerApp.h"
#include "Process.h"
#include "Sandbox.h"

using namespace testing_support;

namespace {

struct Program {
  const char* name;
  const char* path;  // in the build tree
  // A bad command line and what the message names; none for a program that
  // takes no notice of other arguments.
  std::vector<std::string> bad;
  const char* problem;
};

const Program kPrograms[] = {
    {"buttonmonitor", "buttonmonitor/buttonmonitor.app/Contents/MacOS/buttonmonitor", {}, nullptr},
    {"utilitylauncher",
     "utilitylauncher/utilitylauncher.app/Contents/MacOS/utilitylauncher",
     {"--bogus"},
     "unknown option --bogus"},
    {"netevent",
     "tools/netevent/netevent",
     {"scan", "--kind", "300", "--direct", "1", "--rsln", "1", "--from", "10.0.0.1"},
     "--kind must be a number from 0 to 255"},
    {"devicesim", "tools/devicesim/devicesim", {"press", "--kind", "300"}, "--kind must be a number from 1 to 255"},
    {"peerapp", "tools/peerapp/peerapp", {"--bogus"}, "unknown option --bogus"},
    {"osascript", "tools/osascript/osascript", {"-x"}, "unknown option -x"},
    {"defaults", "tools/defaults/defaults", {"--bogus"}, "unknown option --bogus"},
    {"scanclipboard", "scanreceiver/desktop/scanclipboard", {"--bogus"}, "unknown option --bogus"},
    {"scanreceiver", "scanreceiver/scanreceiver", {"--bogus"}, "unknown option --bogus"},
};

std::string Shown(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) line += " " + argument;
  return line;
}

// The names in the runtime directory.
std::vector<std::string> RuntimeEntries(const Sandbox& sandbox) {
  std::vector<std::string> names;
  if (DIR* directory = opendir(sandbox.runtime().c_str())) {
    while (dirent* entry = readdir(directory)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
  }
  return names;
}

class CommandLineTest : public testing::Test {
 protected:
  void TearDown() override { StopPeerApps(sandbox); }
  Sandbox sandbox;
};

TEST_F(CommandLineTest, HelpPrintsTheUsageOnStandardOutputAndDoesNothingElse) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.name);
    RunResult result = testing_support::Run(BuiltProgram(program.path), {"--help"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with(std::string("usage: ") + program.name + " ")) << result.out;
    EXPECT_NE(result.out.find("--version"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Exit status"), std::string::npos) << result.out;
    EXPECT_EQ(RuntimeEntries(sandbox), std::vector<std::string>{});
  }
}

TEST_F(CommandLineTest, VersionPrintsTheNameAndTheProjectVersion) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.name);
    RunResult result = testing_support::Run(BuiltProgram(program.path), {"--version"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, std::string(program.name) + " " BREVOCK_VERSION "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(RuntimeEntries(sandbox), std::vector<std::string>{});
  }
}

TEST_F(CommandLineTest, BadUsageSaysWhatWasWrongWithAHintAndExitsTwo) {
  for (const Program& program : kPrograms) {
    if (program.bad.empty()) continue;
    SCOPED_TRACE(program.name + Shown(program.bad));
    RunResult result = testing_support::Run(BuiltProgram(program.path), program.bad);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(std::string(program.name) + ": " + program.problem + "\n")) << result.err;
    EXPECT_NE(result.err.find(std::string("\nusage: ") + program.name + " "), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with(std::string("Run '") + program.name + " --help' for more.\n")) << result.err;
    EXPECT_EQ(RuntimeEntries(sandbox), std::vector<std::string>{});
  }
}

// --help and --version are taken wherever an option may stand, and only there:
// as the value of an option, or where any text may be meant, they are that.
TEST_F(CommandLineTest, HelpIsTakenWhereAnOptionMayStand) {
  struct Case {
    const char* path;
    std::vector<std::string> arguments;
    int status;
    const char* output;  // what standard output starts with
  } cases[] = {
      {"tools/netevent/netevent", {"scan", "--kind", "1", "--help"}, 0, "usage: netevent "},
      {"tools/devicesim/devicesim", {"press", "--help"}, 0, "usage: devicesim "},
      {"tools/devicesim/devicesim", {"detach", "--version"}, 0, "devicesim " BREVOCK_VERSION "\n"},
      {"tools/defaults/defaults", {"help"}, 0, "usage: defaults "},
      {"tools/defaults/defaults", {"-h"}, 0, "usage: defaults "},
      {"buttonmonitor/buttonmonitor.app/Contents/MacOS/buttonmonitor",
       {"--verbose", "--help"},
       0,
       "usage: buttonmonitor "},
      // A script line that reads "--help" is a script this runner does not understand.
      {"tools/osascript/osascript", {"-e", "--help"}, 1, ""},
      // The value of --id is a device's name.
      {"tools/devicesim/devicesim", {"press", "--kind", "1", "--id", "--help"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + Shown(c.arguments));
    RunResult result = testing_support::Run(BuiltProgram(c.path), c.arguments);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_TRUE(result.out.starts_with(c.output)) << result.out;
  }
  // A key of defaults may be any text.
  RunResult written =
      testing_support::Run(BuiltProgram("tools/defaults/defaults"), {"write", "com.example.cli", "--help", "shown"});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(testing_support::Run(BuiltProgram("tools/defaults/defaults"), {"read", "com.example.cli", "--help"}).out,
            "shown\n");
}

// A value the device's report cannot carry, or any other mistake, is refused
// before anything reaches the device: its log holds the attach alone, and no
// second device appears.
TEST_F(CommandLineTest, DevicesimRefusesWhatTheReportCannotCarryAndSendsNothing) {
  std::string id = AttachDevice();
  ASSERT_EQ(id, "device1");
  struct Case {
    std::vector<std::string> arguments;
    const char* problem;
  } cases[] = {
      {{"press", "--kind", "300"}, "--kind must be a number from 1 to 255"},
      {{"press", "--kind", "256"}, "--kind must be a number from 1 to 255"},
      {{"press", "--kind", "0"}, "--kind must be a number from 1 to 255"},
      {{"press", "--kind", "-1"}, "--kind must be a number from 1 to 255"},
      {{"press", "--kind", "1x"}, "--kind must be a number from 1 to 255"},
      {{"press", "--kind", ""}, "--kind must be a number from 1 to 255"},
      {{"press", "--kind", "1", "--direct", "256"}, "--direct must be a number from 0 to 255"},
      {{"press", "--kind", "1", "--rsln", "-1"}, "--rsln must be a number from 0 to 255"},
      {{"press", "--kind", "1", "--rsln"}, "option --rsln needs a value"},
      {{"press", "--kind", "1", "--kind", "2"}, "option --kind given twice"},
      {{"press", "--direct", "1"}, "press needs --kind"},
      {{"press", "--kind", "1", "--wait"}, "--wait does not go with press"},
      {{"press", "--kind", "1", "--id", "../device1"}, "--id must be a plain name"},
      {{"press", "--kind", "1", "extra"}, "unexpected argument extra"},
      {{"set", "3=4294967296"}, "is not COOKIE=VALUE"},
      {{"set", "4294967296=1"}, "is not COOKIE=VALUE"},
      {{"set", "3=1", "3"}, "is not COOKIE=VALUE"},
      {{"set"}, "set needs at least one COOKIE=VALUE"},
      {{"message", "4294967296"}, "the message TYPE must be a number from 0 to 4294967295"},
      {{"message"}, "message needs a TYPE"},
      {{"panel", "--timeout", "3601"}, "--timeout must be a number from 0 to 3600"},
      {{"detach", "--all", "--id", "device1"}, "detach takes --id or --all, not both"},
      {{"attach", "--vendor", "0x10000"}, "--vendor must be a number from 0 to 65535"},
      {{"attach", "--product", "-1"}, "--product must be a number from 0 to 65535"},
      {{"attach", "--name", ".hidden"}, "--name must be a plain name"},
      {{"list", "--all"}, "--all does not go with list"},
      {{"bogus"}, "unknown command bogus"},
      {{}, "no command given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.arguments));
    RunResult result = Devicesim(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.starts_with("devicesim: ")) << result.err;
    EXPECT_NE(result.err.find(c.problem), std::string::npos) << result.err;
  }
  std::vector<std::string> log = DeviceLog(sandbox, id);
  ASSERT_EQ(log.size(), 1u) << log.back();
  EXPECT_NE(log[0].find("\"event\":\"attach\""), std::string::npos);
  RunResult listed = Devicesim({"list"});
  EXPECT_EQ(listed.out.find("\n"), listed.out.size() - 1) << listed.out;

  // The edges of each range are carried, and reach the device as given.
  ASSERT_EQ(Devicesim({"press", "--kind", "255", "--direct", "0", "--rsln", "0xff"}).status, 0);
  ASSERT_EQ(Devicesim({"set", "4294967295=-2147483648"}).status, 0);
  log = DeviceLog(sandbox, id);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[1].find("[{\"cookie\":3,\"value\":255},{\"cookie\":4,\"value\":0},{\"cookie\":5,\"value\":255},"
                        "{\"cookie\":3,\"value\":0}]"),
            std::string::npos)
      << log[1];
  EXPECT_NE(log[2].find("[{\"cookie\":4294967295,\"value\":-2147483648}]"), std::string::npos) << log[2];
  DetachAllDevices();
}

// Asked for help inside a bundle, the stand-in neither logs a start nor
// registers under the bundle's creator: it ends at once, and the process
// table holds no one.
TEST_F(CommandLineTest, PeerappAskedForHelpEndsAtOnceWithoutRegistering) {
  InstallPeerApp(sandbox, kKestrioBundle, "LA07");
  std::string executable = sandbox.HostPath(std::string(kKestrioBundle) + "/Contents/MacOS/Brevock Kestrio");
  for (const char* argument : {"--help", "--version", "--bogus"}) {
    SCOPED_TRACE(argument);
    RunResult result = testing_support::Run(executable, {argument});
    EXPECT_NE(result.status, -1) << "it did not end";
    EXPECT_EQ(result.status, argument == std::string("--bogus") ? 2 : 0);
    EXPECT_EQ(RuntimeEntries(sandbox), std::vector<std::string>{});
  }
  ProcessSerialNumber process = {0, kNoProcess};
  EXPECT_EQ(GetNextProcess(&process), procNotFound);
  // Words that are not options are the application's, logged as before.
  RunResult started = testing_support::Run(executable, {"Z417-Z619 Series"}, {"PEERAPP_EXIT=1"});
  EXPECT_EQ(started.status, 0) << started.err;
  std::vector<std::string> log = PeerAppLog(sandbox, "LA07");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("\"args\":[\"Z417-Z619 Series\"]"), std::string::npos) << log[0];
}

// KestrioLauncher keeps its own rule: every argument but "postinstallMode"
// means normal mode, --help and --version too.
TEST_F(CommandLineTest, KestrioLauncherTakesHelpAndVersionForNormalMode) {
  for (const char* argument : {"--help", "--version"}) {
    SCOPED_TRACE(argument);
    RunResult result = testing_support::Run(BuiltProgram("KestrioLauncher/KestrioLauncher"), {argument});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with(std::string("Main() - START -\n\nargument: ") + argument)) << result.out;
    EXPECT_NE(result.out.find("LaunchedKestrio() deviceCode"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("Main() - END -\n")) << result.out;
    EXPECT_EQ(result.out.find("usage"), std::string::npos);
  }
}

}  // namespace
