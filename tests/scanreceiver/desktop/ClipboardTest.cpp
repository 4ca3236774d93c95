// A scan offered on the clipboard, read back by other programs as they would:
// xclip on an X display of the test's own (Xvfb), wl-paste on a Wayland
// compositor of its own (weston). The server runs detached, so the tests find
// it through /proc by the sandbox's mark in its environment.
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Displays.h"
#include "Environment.h"
#include "Process.h"
#include "Sandbox.h"
#include "base/UniqueFd.h"
#include "desktop/Clipboard.h"

using scanreceiver::OfferPngOnClipboard;
using testing_support::BuiltProgram;
using testing_support::ChildProcess;
using testing_support::Installed;
using testing_support::ProcessEnded;
using testing_support::ProcessesOf;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::Sandbox;
using testing_support::ScopedEnvironment;
using testing_support::VirtualDisplay;
using testing_support::WaitUntil;
using testing_support::WaylandCompositor;
using testing_support::WriteFile;

namespace {

constexpr const char* kXclip = "/usr/bin/xclip";
constexpr const char* kWlCopy = "/usr/bin/wl-copy";
constexpr const char* kWlPaste = "/usr/bin/wl-paste";

std::string Server() { return BuiltProgram("scanreceiver/desktop/scanclipboard"); }

// A real PNG of noise (which does not compress, so its size follows the
// pixel count); its bytes.
std::string WritePng(const std::string& path, unsigned width, unsigned height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  std::mt19937 noise(width * 7919 + height);
  for (uint8_t& value : pixels) value = static_cast<uint8_t>(noise());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  EXPECT_NE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr), 0) << image.message;
  return ReadFile(path);
}

std::string Readlink(const std::string& path) {
  std::array<char, 4096> target{};
  ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
  return length > 0 ? std::string(target.data(), static_cast<size_t>(length)) : std::string();
}

// Each test's offers run in its sandbox's environment, with the server from
// this build, and no display but the one a test names.
class ClipboardTest : public testing::Test {
 protected:
  ClipboardTest() {
    environment.Set("SCANRECEIVER_CLIPBOARD_SERVER", Server().c_str());
    environment.Set("WAYLAND_DISPLAY", nullptr);
    environment.Set("DISPLAY", nullptr);
  }

  ~ClipboardTest() override {
    // A server left behind would serve on: each one is a failure, and ended.
    for (const std::string& program : {Server(), std::string(kWlCopy)}) {
      for (pid_t pid : ProcessesOf(program, Mark())) {
        ADD_FAILURE() << program << " (" << pid << ") was left running";
        kill(pid, SIGKILL);
      }
    }
  }

  // What every process started from this test has in its environment.
  std::string Mark() const { return "PLATFORM_ROOT=" + sandbox.root(); }
  std::vector<pid_t> Servers() const { return ProcessesOf(Server(), Mark()); }

  bool UseX11(const VirtualDisplay& display) {
    if (!display.ready() || !Installed(kXclip)) return false;
    environment.Set("DISPLAY", display.name().c_str());
    return true;
  }

  RunResult Xclip(const VirtualDisplay& display, const char* target) {
    return testing_support::Run(kXclip, {"-o", "-selection", "clipboard", "-t", target}, {"DISPLAY=" + display.name()});
  }

  // Another program takes the clipboard with some text; it serves in the
  // foreground until the test ends it.
  std::unique_ptr<ChildProcess> TakeWithXclip(const VirtualDisplay& display) {
    std::string text = sandbox.base() + "/text.txt";
    WriteFile(text, "some text");
    return std::make_unique<ChildProcess>(kXclip,
                                          std::vector<std::string>{"-quiet", "-selection", "clipboard", "-i", text},
                                          std::vector<std::string>{"DISPLAY=" + display.name()});
  }

  Sandbox sandbox;
  ScopedEnvironment environment;
};

TEST_F(ClipboardTest, PngIsServedAsImagePngUntilAnotherProgramTakesTheClipboard) {
  VirtualDisplay display;
  if (!UseX11(display)) GTEST_SKIP() << "Xvfb or xclip is missing";
  struct Case {
    const char* name;
    unsigned side;
  };
  // A large scan goes to the reader in many steps (INCR).
  const Case cases[] = {{"a thumbnail", 64}, {"a scan of several megabytes", 1200}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::string path = sandbox.base() + "/scan.png";
    std::string png = WritePng(path, test.side, test.side);
    ASSERT_EQ(OfferPngOnClipboard(path), "");
    // The file was read before the offer returned.
    unlink(path.c_str());
    std::vector<pid_t> servers = Servers();
    ASSERT_EQ(servers.size(), 1u);

    RunResult targets = Xclip(display, "TARGETS");
    EXPECT_EQ(targets.status, 0) << targets.err;
    EXPECT_NE(targets.out.find("image/png\n"), std::string::npos) << targets.out;
    RunResult image = Xclip(display, "image/png");
    EXPECT_EQ(image.status, 0) << image.err;
    EXPECT_EQ(image.out.size(), png.size());
    EXPECT_TRUE(image.out == png) << "the bytes read back differ from the file";

    std::unique_ptr<ChildProcess> other = TakeWithXclip(display);
    EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(servers[0]); }, std::chrono::seconds(30)));
    EXPECT_TRUE(WaitUntil([&] { return Xclip(display, "UTF8_STRING").out == "some text"; }));
  }
}

TEST_F(ClipboardTest, ANewOfferEndsTheServerOfTheOneBefore) {
  VirtualDisplay display;
  if (!UseX11(display)) GTEST_SKIP() << "Xvfb or xclip is missing";
  std::string first = sandbox.base() + "/first.png";
  std::string second = sandbox.base() + "/second.png";
  WritePng(first, 16, 16);
  std::string secondPng = WritePng(second, 24, 24);
  ASSERT_EQ(OfferPngOnClipboard(first), "");
  std::vector<pid_t> before = Servers();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(OfferPngOnClipboard(second), "");
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(before[0]); }, std::chrono::seconds(30)));
  EXPECT_EQ(Servers().size(), 1u);
  EXPECT_TRUE(Xclip(display, "image/png").out == secondPng);
  display.Stop();
  EXPECT_TRUE(WaitUntil([&] { return Servers().empty(); }, std::chrono::seconds(30)));
}

TEST_F(ClipboardTest, ServerEndsWhenTheDisplayGoesAway) {
  VirtualDisplay display;
  if (!UseX11(display)) GTEST_SKIP() << "Xvfb or xclip is missing";
  std::string path = sandbox.base() + "/scan.png";
  WritePng(path, 32, 32);
  ASSERT_EQ(OfferPngOnClipboard(path), "");
  ASSERT_EQ(Servers().size(), 1u);
  display.Stop();
  EXPECT_TRUE(WaitUntil([&] { return Servers().empty(); }, std::chrono::seconds(30)));
}

TEST_F(ClipboardTest, ServerHoldsNothingOfTheCaller) {
  VirtualDisplay display;
  if (!UseX11(display)) GTEST_SKIP() << "Xvfb or xclip is missing";
  // A descriptor that any child would inherit if it were not closed for it.
  std::string heldPath = sandbox.base() + "/held";
  WriteFile(heldPath, "");
  platform::UniqueFd held(open(heldPath.c_str(), O_RDONLY));
  ASSERT_TRUE(held.valid());
  std::string path = sandbox.base() + "/scan.png";
  WritePng(path, 32, 32);
  ASSERT_EQ(OfferPngOnClipboard(path), "");
  std::vector<pid_t> servers = Servers();
  ASSERT_EQ(servers.size(), 1u);
  std::string proc = "/proc/" + std::to_string(servers[0]);

  EXPECT_EQ(Readlink(proc + "/fd/1"), "/dev/null");
  EXPECT_EQ(Readlink(proc + "/fd/2"), "/dev/null");
  EXPECT_EQ(Readlink(proc + "/fd/0").rfind("/memfd:scanclipboard-png", 0), 0u) << Readlink(proc + "/fd/0");
  // Beyond those, only its connection to the display.
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    std::string target = Readlink(entry.path().string());
    EXPECT_NE(target, heldPath);
    if (fd > 2) {
      EXPECT_EQ(target.rfind("socket:", 0), 0u) << "descriptor " << fd << ": " << target;
    }
  }
  EXPECT_EQ(Readlink(proc + "/cwd"), "/");
  EXPECT_EQ(getsid(servers[0]), servers[0]);
  EXPECT_NE(getpgid(servers[0]), getpgid(0));
  // The server ends with its display, in its own time (a sanitizer build's
  // leak check at exit takes a while): waited for, not found left running.
  display.Stop();
  EXPECT_TRUE(WaitUntil([&] { return Servers().empty(); }, std::chrono::seconds(30)));
}

TEST_F(ClipboardTest, FailuresAreToldAndLeaveNoProcess) {
  std::string png = sandbox.base() + "/scan.png";
  WritePng(png, 8, 8);
  std::string text = sandbox.base() + "/notes.txt";
  WriteFile(text, "not an image at all");
  struct Case {
    const char* name;
    std::string path;
    const char* display;
    const char* waylandDisplay;
    const char* server;  // null: the built one
    const char* reason;
  };
  const std::string missing = sandbox.base() + "/missing";
  const Case cases[] = {
      {"no display", png, nullptr, nullptr, nullptr, "no display: neither WAYLAND_DISPLAY nor DISPLAY is set"},
      {"no X server there", png, ":4242", nullptr, nullptr, "cannot open the X display :4242"},
      {"no Wayland compositor there", png, nullptr, "/nonexistent/wayland-0", nullptr,
       "wl-copy could not take the Wayland clipboard"},
      {"no such file", sandbox.base() + "/none.png", ":4242", nullptr, nullptr, "cannot read"},
      {"not a PNG", text, ":4242", nullptr, nullptr, "is not a PNG file"},
      {"no server program", png, ":4242", nullptr, missing.c_str(), "scanclipboard is not installed"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.waylandDisplay != nullptr && !Installed(kWlCopy)) continue;
    environment.Set("DISPLAY", test.display);
    environment.Set("WAYLAND_DISPLAY", test.waylandDisplay);
    environment.Set("SCANRECEIVER_CLIPBOARD_SERVER", test.server != nullptr ? test.server : Server().c_str());
    std::string reason = OfferPngOnClipboard(test.path);
    EXPECT_NE(reason.find(test.reason), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_TRUE(WaitUntil([&] { return Servers().empty() && ProcessesOf(kWlCopy, Mark()).empty(); }));
  }
}

TEST_F(ClipboardTest, OnWaylandThePngIsServedThereRatherThanOnTheXDisplay) {
  if (!Installed(kWlCopy) || !Installed(kWlPaste) || !Installed("/usr/bin/weston")) {
    GTEST_SKIP() << "weston or wl-clipboard is missing";
  }
  std::string runtime = sandbox.base() + "/xdg-runtime";
  testing_support::MakeDirectories(runtime, 0700);
  WaylandCompositor compositor(runtime);
  VirtualDisplay display;
  ASSERT_TRUE(compositor.ready());
  if (!UseX11(display)) GTEST_SKIP() << "Xvfb or xclip is missing";
  environment.Set("XDG_RUNTIME_DIR", runtime.c_str());
  environment.Set("WAYLAND_DISPLAY", compositor.display().c_str());

  std::string path = sandbox.base() + "/scan.png";
  std::string png = WritePng(path, 600, 600);
  ASSERT_EQ(OfferPngOnClipboard(path), "");
  unlink(path.c_str());
  // wl-copy serves; scanclipboard ends once it has said so.
  EXPECT_TRUE(WaitUntil([&] { return Servers().empty(); }));
  std::vector<pid_t> servers = ProcessesOf(kWlCopy, Mark());
  ASSERT_EQ(servers.size(), 1u);

  RunResult types = testing_support::Run(kWlPaste, {"--list-types"}, compositor.Environment());
  EXPECT_EQ(types.out, "image/png\n") << types.err;
  RunResult image = testing_support::Run(kWlPaste, {"--no-newline", "--type", "image/png"}, compositor.Environment());
  EXPECT_EQ(image.status, 0) << image.err;
  EXPECT_TRUE(image.out == png) << "the bytes read back differ from the file";
  // Nothing was offered on the X display, though DISPLAY was set too.
  EXPECT_NE(Xclip(display, "TARGETS").status, 0);

  ChildProcess other(kWlCopy, {"--foreground", "some text"}, compositor.Environment());
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(servers[0]); }, std::chrono::seconds(30)));
  other.Signal(SIGTERM);
  other.Wait();
}

}  // namespace
