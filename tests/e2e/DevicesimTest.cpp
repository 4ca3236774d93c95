// The device simulator as a user and the scanner library stand-in see it:
// attach, list, the destination list handed over with the header-only helper
// and shown by `panel`, and detach.
#include <gtest/gtest.h>
#include <platform/DeviceLink.h>

#include <string>
#include <vector>

#include "DeviceSim.h"
#include "Process.h"
#include "Sandbox.h"

using namespace testing_support;

namespace {

// A destination packet: marker, then each string as a 16-bit byte length and
// UTF-16LE code units.
std::vector<unsigned char> Packet(unsigned marker, const std::vector<std::string>& strings) {
  std::vector<unsigned char> bytes{static_cast<unsigned char>(marker & 0xFF), static_cast<unsigned char>(marker >> 8)};
  for (const std::string& text : strings) {
    bytes.push_back(static_cast<unsigned char>(text.size() * 2));
    bytes.push_back(0);
    for (char c : text) {
      bytes.push_back(static_cast<unsigned char>(c));
      bytes.push_back(0);
    }
  }
  return bytes;
}

class DevicesimTest : public testing::Test {
 protected:
  void TearDown() override { DetachAllDevices(); }
  Sandbox sandbox;
};

TEST_F(DevicesimTest, TheDestinationListReachesThePanel) {
  std::string id = AttachDevice();
  EXPECT_EQ(id, "device1");
  RunResult listed = Devicesim({"list"});
  EXPECT_NE(listed.out.find("device1 0x2FB7 0x0417"), std::string::npos) << listed.out;

  RunResult before = Devicesim({"panel"});
  EXPECT_EQ(before.status, 1);

  ChildProcess waiting(DevicesimProgram(), {"panel", "--wait", "--timeout", "20"});
  std::vector<unsigned char> packet = Packet(0xE404, {"File", "Clipboard", "Kestrio"});
  EXPECT_EQ(DeviceLinkSendDestinations(3, packet.data(), packet.size()), 1);
  RunResult shown = Devicesim({"panel"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, "marker 0xE404\ncount 3\nFile\nClipboard\nKestrio\n");

  // The empty packet: marker 0 and one empty string.
  std::vector<unsigned char> empty(4, 0);
  EXPECT_EQ(DeviceLinkSendDestinations(1, empty.data(), empty.size()), 1);
  EXPECT_EQ(Devicesim({"panel"}).out, "marker 0x0000\ncount 1\n\n");
  // The waiting client returns with the first list sent after it connected;
  // lists keep coming until it has one.
  ASSERT_TRUE(WaitUntil([&] {
    DeviceLinkSendDestinations(1, empty.data(), empty.size());
    return waiting.Wait(std::chrono::milliseconds(50)).has_value();
  }));
  EXPECT_EQ(waiting.Wait(), 0);
  EXPECT_EQ(waiting.Stdout().rfind("marker 0x", 0), 0u) << waiting.Stdout();

  std::vector<std::string> log = DeviceLog(sandbox, id);
  ASSERT_GE(log.size(), 2u);
  EXPECT_NE(log[0].find("\"event\":\"attach\""), std::string::npos);
  EXPECT_NE(log[1].find("\"strings\":[\"File\",\"Clipboard\",\"Kestrio\"]"), std::string::npos) << log[1];

  ASSERT_EQ(Devicesim({"detach"}).status, 0);
  EXPECT_EQ(Devicesim({"list"}).out, "");
  EXPECT_EQ(DeviceLinkSendDestinations(1, empty.data(), empty.size()), 0);
  EXPECT_NE(DeviceLog(sandbox, id).back().find("\"event\":\"detach\""), std::string::npos);
}

TEST_F(DevicesimTest, CommandsWithoutADeviceOrElementFail) {
  EXPECT_EQ(Devicesim({"press", "--kind", "1"}).status, 1);
  EXPECT_EQ(Devicesim({"bogus"}).status, 2);
  const std::string file = WriteElementsFile(sandbox, "none", "<array></array>");
  AttachDevice({"--elements", file, "--name", "bare"});
  EXPECT_EQ(Devicesim({"press", "--kind", "1"}).status, 1);
  EXPECT_EQ(Devicesim({"attach", "--name", "bare"}).status, 1) << "the name is taken";
}

}  // namespace
