// A registered process that has run out of file descriptors: what is
// delivered to it is still taken, so that the descriptor it watches does not
// stay readable and make its loop spin.
#include <Carbon/Carbon.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Process.h"
#include "ProcessTestSupport.h"
#include "Sandbox.h"

using namespace process_test;

TEST(DeliveryShortage, ADeliveryIsTakenWhenTheReceiverHasNoDescriptorLeft) {
  testing_support::Sandbox sandbox;
  Registration receiver(kKestrio, "Brevock Kestrio");
  ASSERT_EQ(receiver.err(), noErr);
  sockaddr_un address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(receiver.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The sender's socket is made first; connecting needs no new descriptor
  // on this side, but the receiver needs one to take the connection.
  int sender = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(sender, 0);
  {
    testing_support::NoDescriptorsLeft shortage;
    ASSERT_TRUE(shortage.applied());
    ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
    const uint8_t front[] = {'P', 'F', 'R', 'T'};
    ASSERT_EQ(send(sender, front, sizeof front, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof front));
    ASSERT_TRUE(WaitReadable(receiver.fd()));

    PlatformReceivedKind kind = kPlatformReceivedNothing;
    AppleEvent event{typeNull, nullptr};
    ASSERT_EQ(PlatformReceiveEvent(receiver.fd(), &kind, &event), noErr);
    EXPECT_EQ(kind, kPlatformReceivedFrontRequest);
    pollfd waiting{receiver.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "the connection is still waiting";

    // And again, once the reserve has been taken back.
    close(sender);
    sender = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0) << "the descriptor closed just now is free";
    ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
    ASSERT_EQ(send(sender, front, sizeof front, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof front));
    kind = kPlatformReceivedNothing;
    ASSERT_TRUE(WaitReadable(receiver.fd()));
    ASSERT_EQ(PlatformReceiveEvent(receiver.fd(), &kind, &event), noErr);
    EXPECT_EQ(kind, kPlatformReceivedFrontRequest);
  }
  close(sender);
}
