// The peerapp stand-in: launched with an event, and receiving events while it
// runs, as the daemon's and the launcher's tests rely on.
#include <gtest/gtest.h>
#include <signal.h>

#include "PeerApp.h"
#include "Process.h"
#include "Sandbox.h"

using testing_support::BuiltProgram;
using testing_support::InstallPeerApp;
using testing_support::kKestrioBundle;
using testing_support::PeerAppLines;
using testing_support::Sandbox;
using testing_support::WaitUntil;

TEST(PeerApp, LaunchedWithTheLauncherEventThenTakesTheNextOneRunning) {
  Sandbox sandbox;
  InstallPeerApp(sandbox, kKestrioBundle, "LA07");
  // Not running: the launcher starts it with the event.
  auto first = testing_support::Run(BuiltProgram("KestrioLauncher/KestrioLauncher"), {});
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_TRUE(WaitUntil([&] {
    return PeerAppLines(sandbox, "LA07",
                        {"\"kind\":\"event\"", "\"launch\":true", "\"class\":\"Lchr\"", "\"id\":\"Z417\""})
               .size() == 1;
  })) << testing_support::ReadFile(sandbox.runtime() + "/peerapp-LA07.log");
  // Running now: the next event is sent to it.
  auto second = testing_support::Run(BuiltProgram("KestrioLauncher/KestrioLauncher"), {});
  EXPECT_NE(second.out.find("AESend returned 0."), std::string::npos) << second.out;
  EXPECT_TRUE(WaitUntil([&] {
    return PeerAppLines(sandbox, "LA07",
                        {"\"kind\":\"event\"", "\"launch\":false", "\"class\":\"Lchr\"", "\"mode\":97"})
               .size() == 1;
  }));
  EXPECT_EQ(PeerAppLines(sandbox, "LA07", {"\"kind\":\"start\""}).size(), 1u);
  // It stops on SIGTERM.
  auto start = PeerAppLines(sandbox, "LA07", {"\"kind\":\"start\""})[0];
  pid_t pid = std::stoi(start.substr(start.find("\"pid\":") + 6));
  kill(pid, SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return PeerAppLines(sandbox, "LA07", {"\"kind\":\"quit\""}).size() == 1; }));
}
