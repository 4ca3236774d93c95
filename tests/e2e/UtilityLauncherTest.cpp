// The utility launcher as a real application in a sandbox: its four ends, with
// stand-ins for "/bin/ps", "/usr/bin/osascript" and the printer utility under
// the sandbox's system root, and its alert as a real window under Xvfb.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Process.h"
#include "Sandbox.h"

using testing_support::BuiltProgram;
using testing_support::ChildProcess;
using testing_support::FileExists;
using testing_support::MakeDirectories;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WaitUntil;
using testing_support::WriteFile;

namespace {

const std::string kUtilityBundle = "/Library/Printers/Brevock/2007/Brevock Printer Utility.app";
const std::string kUtilityExecutable = kUtilityBundle + "/Contents/MacOS/Brevock Printer Utility";

std::string Launcher() { return BuiltProgram("utilitylauncher/utilitylauncher.app/Contents/MacOS/utilitylauncher"); }

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The process IDs of the utility's "start" lines, in order.
std::vector<pid_t> StartedUtilities(const std::string& log) {
  std::vector<pid_t> pids;
  std::regex start(R"re(\{"kind":"start","pid":(\d+),.*)re");
  for (const std::string& line : Lines(log)) {
    std::smatch match;
    if (std::regex_match(line, match, start)) pids.push_back(std::stoi(match[1]));
  }
  return pids;
}

class UtilityLauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    MakeDirectories(sandbox_.HostPath("/tmp"));
    SetListing("");
    // "/usr/bin/osascript" records each call's arguments, then hands them to the stand-in runner.
    WriteFile(sandbox_.HostPath("/usr/bin/osascript"),
              "#!/bin/sh\necho '--- call' >> '" + OsascriptCalls() + "'\nprintf '%s\\n' \"$@\" >> '" +
                  OsascriptCalls() + "'\nexec '" + BuiltProgram("tools/osascript/osascript") + "' \"$@\"\n",
              0755);
  }

  void TearDown() override {
    // Utilities that the launcher started outlive it; they go with the test.
    for (pid_t pid : StartedUtilities(UtilityLog())) kill(pid, SIGKILL);
  }

  // "/bin/ps" prints this listing and records its arguments.
  void SetListing(const std::string& listing) {
    WriteFile(sandbox_.base() + "/listing", listing);
    WriteFile(sandbox_.HostPath("/bin/ps"),
              "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + sandbox_.base() + "/ps.calls'\ncat '" + sandbox_.base() +
                  "/listing'\n",
              0755);
  }

  // The printer utility: peerapp in a bundle of creator 'LP07' under the
  // utility's name, or the given script as its executable.
  void InstallUtility(const std::string& script = "") {
    MakeDirectories(sandbox_.HostPath(kUtilityBundle + "/Contents/MacOS"));
    WriteFile(sandbox_.HostPath(kUtilityBundle + "/Contents/Info.plist"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>Brevock Printer Utility</string>"
              "<key>CFBundleName</key><string>Brevock Printer Utility</string>"
              "<key>CFBundleSignature</key><string>LP07</string></dict></plist>\n");
    if (script.empty()) {
      std::filesystem::copy_file(BuiltProgram("tools/peerapp/peerapp"), sandbox_.HostPath(kUtilityExecutable));
    } else {
      WriteFile(sandbox_.HostPath(kUtilityExecutable), script, 0755);
    }
  }

  std::vector<std::string> Environment(const std::string& language = "en_US.UTF-8") const {
    std::vector<std::string> env = sandbox_.Environment();
    env.insert(env.end(), {"PEERAPP_LOG_DIR=" + sandbox_.base(), "DISPLAY=", "WAYLAND_DISPLAY=", "LC_ALL=" + language,
                           "LC_MESSAGES=" + language, "LANG=" + language});
    return env;
  }

  std::string OsascriptCalls() const { return sandbox_.base() + "/osascript.calls"; }
  std::string UtilityLog() const { return FileExists(UtilityLogPath()) ? ReadFile(UtilityLogPath()) : ""; }
  std::string UtilityLogPath() const { return sandbox_.base() + "/peerapp-LP07.log"; }

  Sandbox sandbox_;
};

const char* const kOsascriptArguments =
    "--- call\n-e\ntell application \"Brevock Printer Utility\"\n-e\nset miniaturized of front window to false\n"
    "-e\nend tell\n";

TEST_F(UtilityLauncherTest, MissingUtilityShowsOneLocalizedAlertAndStartsNothing) {
  struct Case {
    const char* language;
    const char* title;
    const char* messageStart;
    const char* button;
  };
  const Case cases[] = {
      {"en_US.UTF-8", "Brevock Printer Utility Not Found", "The Brevock Printer Utility for the Z417-Z619 Series",
       "Quit"},
      {"de_DE.UTF-8", "Brevock Printer Utility nicht gefunden", "Das Brevock Printer Utility für die", "Beenden"},
      {"fr_FR.UTF-8", "Brevock Printer Utility introuvable", "L'utilitaire Brevock Printer Utility pour", "Quitter"},
  };
  for (const Case& c : cases) {
    testing_support::RunResult run = testing_support::Run(Launcher(), {}, Environment(c.language));
    EXPECT_EQ(run.status, 0) << c.language;
    EXPECT_EQ(Count(run.err, "alert title: "), 1u) << run.err;
    EXPECT_NE(run.err.find(std::string("alert title: ") + c.title + "\nalert message: " + c.messageStart),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(std::string("\nalert default button: ") + c.button + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(">>>>"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(FileExists(sandbox_.base() + "/ps.calls"));
  EXPECT_FALSE(FileExists(OsascriptCalls()));
  EXPECT_EQ(UtilityLog(), "");
}

TEST_F(UtilityLauncherTest, RunningUtilityIsFrontedAndUnminimizedWithoutANewInstance) {
  InstallUtility();
  SetListing("  PID   TT  STAT      TIME COMMAND\n  311   ??  S      0:02.10 Brevock Printer Utility\n");
  ChildProcess utility(sandbox_.HostPath(kUtilityExecutable), {"Z417-Z619 Series"}, Environment());
  ASSERT_TRUE(WaitUntil([&] { return UtilityLog().find("\"kind\":\"registered\"") != std::string::npos; }));

  testing_support::RunResult run = testing_support::Run(Launcher(), {}, Environment());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Count(run.err, "] >>>> Z417-Z619 Series\n"), 1u) << run.err;
  EXPECT_EQ(ReadFile(sandbox_.base() + "/ps.calls"), "-xc\n");
  // The runner ran once with the six arguments in order, and its request reached the utility.
  EXPECT_EQ(ReadFile(OsascriptCalls()), kOsascriptArguments);
  EXPECT_TRUE(WaitUntil([&] { return UtilityLog().find("\"kind\":\"unminimize\"") != std::string::npos; }))
      << UtilityLog();
  EXPECT_NE(UtilityLog().find("\"kind\":\"front\""), std::string::npos) << UtilityLog();
  EXPECT_NE(run.err.find("] args = (\n    \"-e\",\n    \"tell application \\\"Brevock Printer Utility\\\"\","),
            std::string::npos)
      << run.err;
  // No new instance: the only start is the one this test made.
  EXPECT_EQ(StartedUtilities(UtilityLog()), std::vector<pid_t>{utility.pid()});
}

TEST_F(UtilityLauncherTest, ListedButNoUtilityProcessRunsTheRunnerThenStartsTheUtility) {
  InstallUtility();
  SetListing("  PID   TT  STAT      TIME COMMAND\n  311   ??  S      0:02.10 Brevock Printer Utility\n");
  testing_support::RunResult run = testing_support::Run(Launcher(), {}, Environment());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadFile(OsascriptCalls()), kOsascriptArguments);
  std::vector<pid_t> started = StartedUtilities(UtilityLog());
  ASSERT_EQ(started.size(), 1u) << UtilityLog();
  EXPECT_NE(UtilityLog().find("\"args\":[\"Z417-Z619 Series\"],\"cwd\":\"" + sandbox_.HostPath("/tmp") + "\""),
            std::string::npos)
      << UtilityLog();
}

TEST_F(UtilityLauncherTest, NotRunningStartsTheUtilityAndEndsAboutASecondAfterTheLaunch) {
  InstallUtility();
  SetListing("  PID   TT  STAT      TIME COMMAND\n    1   ??  Ss     0:10.00 launchd\n");
  testing_support::RunResult run = testing_support::Run(Launcher(), {}, Environment());
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Count(run.err, "] >>>> Z417-Z619 Series\n"), 1u) << run.err;
  EXPECT_FALSE(FileExists(OsascriptCalls()));
  std::string log = UtilityLog();
  std::vector<pid_t> started = StartedUtilities(log);
  ASSERT_EQ(started.size(), 1u) << log;
  // Exactly one argument, the model series, in "/tmp/" under the system root.
  EXPECT_NE(log.find("\"args\":[\"Z417-Z619 Series\"],\"cwd\":\"" + sandbox_.HostPath("/tmp") + "\""),
            std::string::npos)
      << log;
  // The launcher ended by itself, at least a pause and a second after the
  // launch, and left the utility running.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, std::regex(R"re("time":([0-9.]+))re")));
  double startedAt = std::stod(match[1]);
  EXPECT_GE(now.tv_sec + now.tv_nsec / 1e9 - startedAt, 1.0);
  EXPECT_EQ(kill(started[0], 0), 0);
}

TEST_F(UtilityLauncherTest, UtilityThatEndsAtOnceMakesTheLauncherWaitTwoSeconds) {
  // A utility that is gone well within the launcher's short pause after the
  // launch, even on a loaded machine: a plain script, not an instrumented
  // program whose own start-up could outlast that pause.
  const std::string starts = sandbox_.base() + "/utility.starts";
  InstallUtility("#!/bin/sh\necho started >> '" + starts + "'\n");
  auto begin = std::chrono::steady_clock::now();
  testing_support::RunResult run = testing_support::Run(Launcher(), {}, Environment());
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(ReadFile(starts), "started\n");
  // A utility still running would end the launcher a second after the pause;
  // one that has ended makes it wait two.
  EXPECT_GE(took, std::chrono::milliseconds(2200));
}

TEST_F(UtilityLauncherTest, UtilityThatCannotBeStartedEndsTheRunLikeOneThatEndedAtOnce) {
  // The bundle is there, its executable is not.
  MakeDirectories(sandbox_.HostPath(kUtilityBundle + "/Contents/MacOS"));
  auto begin = std::chrono::steady_clock::now();
  testing_support::RunResult run = testing_support::Run(Launcher(), {}, Environment());
  EXPECT_EQ(run.status, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(Count(run.err, "] >>>> Z417-Z619 Series\n"), 1u) << run.err;
  EXPECT_EQ(ReadFile(sandbox_.base() + "/ps.calls"), "-xc\n");
}

TEST_F(UtilityLauncherTest, ChattyUtilityOutlivesTheLauncherAndItsUnreadPipe) {
  // A utility that writes a line every 50 ms and notes when its output stops
  // taking lines.
  const std::string log = sandbox_.base() + "/chatty.log";
  InstallUtility("#!/bin/sh\necho \"started $$\" >> '" + log +
                 "'\nwhile echo status line; do sleep 0.05; done\necho output-closed >> '" + log +
                 "'\nexec sleep 30\n");
  testing_support::RunResult run = testing_support::Run(Launcher(), {}, Environment());
  EXPECT_EQ(run.status, 0);
  std::smatch match;
  std::string text = FileExists(log) ? ReadFile(log) : "";
  ASSERT_TRUE(std::regex_search(text, match, std::regex(R"re(started (\d+))re"))) << text;
  pid_t utility = std::stoi(match[1]);
  // Once the launcher is gone nobody reads the pipe: the utility's writes
  // fail, and it goes on running.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(log).find("output-closed") != std::string::npos; })) << ReadFile(log);
  EXPECT_EQ(kill(utility, 0), 0);
  kill(utility, SIGKILL);
}

// ---- The alert as a real window ----

bool Installed(const std::string& program) { return access(program.c_str(), X_OK) == 0; }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST_F(UtilityLauncherTest, AlertIsAWindowUnderXvfbThatEndsTheApplicationWhenItsButtonIsPressed) {
  if (!Installed("/usr/bin/Xvfb") || !Installed("/usr/bin/xdotool")) GTEST_SKIP() << "Xvfb or xdotool is missing";
  // Xvfb picks a free display itself and names it on standard output.
  ChildProcess xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
  // Ended with SIGTERM, so that it removes its lock file and socket.
  struct StopGently {
    ChildProcess& server;
    ~StopGently() {
      server.Signal(SIGTERM);
      server.Wait(std::chrono::seconds(10));
    }
  } stopXvfb{xvfb};
  ASSERT_TRUE(WaitUntil([&] { return xvfb.Stdout().find('\n') != std::string::npos; }, std::chrono::seconds(30)));
  std::string display = ":" + Trimmed(xvfb.Stdout());
  std::vector<std::string> env = Environment();
  env.push_back("DISPLAY=" + display);
  // What the toolkit's libraries keep until the process ends is theirs, not
  // a leak of this system (this matters to the sanitizer builds only).
  WriteFile(sandbox_.base() + "/lsan.supp",
            "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
            "leak:libdbus-1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libcairo\n"
            "leak:libharfbuzz\nleak:libatk\n");
  env.push_back("LSAN_OPTIONS=suppressions=" + sandbox_.base() + "/lsan.supp");
  std::vector<std::string> xenv{"DISPLAY=" + display};

  ChildProcess launcher(Launcher(), {}, env);
  const std::string title = "Brevock Printer Utility Not Found";
  testing_support::RunResult search = testing_support::Run(
      "/usr/bin/xdotool", {"search", "--sync", "--name", "^" + title + "$"}, xenv, std::chrono::seconds(60));
  ASSERT_EQ(search.status, 0) << launcher.Stderr();
  std::string window = Lines(search.out).front();
  EXPECT_EQ(Trimmed(testing_support::Run("/usr/bin/xdotool", {"getwindowname", window}, xenv).out), title);
  // Still waiting for the user.
  EXPECT_FALSE(launcher.Wait(std::chrono::milliseconds(300)).has_value());

  // The screenshot stays in the build tree as an artifact of the run.
  std::string artifacts = BuiltProgram("artifacts");
  MakeDirectories(artifacts);
  if (Installed("/usr/bin/xwd")) {
    std::string shot = artifacts + "/utilitylauncher-alert.xwd";
    testing_support::RunResult xwd = testing_support::Run("/usr/bin/xwd", {"-root", "-silent", "-out", shot}, xenv);
    EXPECT_EQ(xwd.status, 0) << xwd.err;
    EXPECT_GT(std::filesystem::file_size(shot), 0u);
  }

  testing_support::Run("/usr/bin/xdotool", {"windowfocus", window}, xenv);
  testing_support::Run("/usr/bin/xdotool", {"key", "--clearmodifiers", "Return"}, xenv);
  std::optional<int> status = launcher.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << launcher.Stderr();
  EXPECT_EQ(launcher.Stderr().find("alert title:"), std::string::npos) << launcher.Stderr();
  EXPECT_EQ(launcher.Stderr().find(">>>>"), std::string::npos) << launcher.Stderr();
  EXPECT_FALSE(FileExists(sandbox_.base() + "/ps.calls"));
}

}  // namespace
