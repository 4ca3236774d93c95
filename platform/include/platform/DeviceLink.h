/* The device registry's socket protocol, shared by the IOKit device-registry
 * backend, the device simulator (devicesim) and the scanner library stand-in.
 * Header only and usable from C and C++, so that a program can speak to a
 * simulated device without linking anything.
 *
 * The registry is the folder "devices" in the per-user runtime directory.
 * Each attached device has three files there, named after its id:
 *   <id>.plist  its description: "ID", "Instance" (unique per attachment),
 *               "PID" (the simulator's process), "VendorID", "ProductID",
 *               "Product", "Elements" (the HID element tree), and optionally
 *               "MessageSerial"/"MessageType" (a general-interest message the
 *               device asks to be delivered). Written to a temporary name and
 *               renamed, so a reader never sees half a file; its appearance is
 *               the arrival and its removal the departure of the device.
 *   <id>.sock   a SOCK_SEQPACKET socket served by the simulator.
 *   <id>.log    the simulator's log, one JSON object per line; kept after the
 *               device is detached.
 *
 * Every packet on the socket starts with a DeviceLinkHeader; "length" bytes of
 * payload follow it in the same packet.
 *   Open          client -> device. The client wants the element value stream:
 *                 from now on the device sends it Values packets. No reply.
 *   Values        argument = count, payload = count DeviceLinkValue records.
 *                 device -> opened clients: changes reported in one burst.
 *                 client -> device: report these changes (answered with Ack).
 *   Destinations  client -> device: the destination list packet for the panel;
 *                 argument = the string count, payload = the packet bytes.
 *                 Answered with Ack. device -> client: the answer to Panel.
 *   Panel         client -> device: argument 0 asks for the list received
 *                 last, 1 waits for the next one. Answered with Destinations,
 *                 or None when no list has been received.
 *   Message       client -> device: deliver a general-interest message of type
 *                 argument to the device's interest notifications. Ack.
 *   Detach        client -> device: remove the device and end the simulator.
 *                 Answered with Ack just before the files are removed.
 * Values are in host byte order. Packets that do not parse are ignored. */
#ifndef PLATFORM_DEVICE_LINK_H
#define PLATFORM_DEVICE_LINK_H

#include <dirent.h>
#include <errno.h>
#include <platform/RuntimeDirectory.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define DEVICE_LINK_MAGIC 0x4244764Cu /* 'BDvL' */
#define DEVICE_LINK_MAX_PACKET 8192

enum DeviceLinkType {
  kDeviceLinkOpen = 1,
  kDeviceLinkValues = 2,
  kDeviceLinkDestinations = 3,
  kDeviceLinkPanel = 4,
  kDeviceLinkMessage = 5,
  kDeviceLinkDetach = 6,
  kDeviceLinkAck = 7,
  kDeviceLinkNone = 8
};

struct DeviceLinkHeader {
  uint32_t magic;
  uint32_t type;
  uint32_t argument;
  uint32_t length; /* payload bytes after the header */
};

struct DeviceLinkValue {
  uint32_t cookie;
  int32_t value;
  uint64_t timestamp; /* nanoseconds of CLOCK_MONOTONIC */
};

/* The registry folder: the runtime directory (platform/RuntimeDirectory.h)
 * followed by "/devices". Returns 0, or -1 when the buffer is too small or
 * there is no runtime directory to name. */
static inline int DeviceLinkRegistryPath(char* buffer, size_t size) {
  size_t length;
  if (PlatformRuntimeDirectoryPath(buffer, size) != 0) return -1;
  length = strlen(buffer);
  if (length + sizeof "/devices" > size) return -1;
  memcpy(buffer + length, "/devices", sizeof "/devices");
  return 0;
}

/* Connects to a device socket; the descriptor, or -1 with errno set. */
static inline int DeviceLinkConnect(const char* socketPath) {
  struct sockaddr_un address;
  int fd;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(socketPath) >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(address.sun_path, socketPath);
  fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    int error = errno; /* the caller may want to know why */
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

/* Sends one packet: the header and the payload. Returns 0 or -1. */
static inline int DeviceLinkSend(int fd, uint32_t type, uint32_t argument, const void* payload, size_t length) {
  unsigned char packet[DEVICE_LINK_MAX_PACKET];
  struct DeviceLinkHeader header;
  if (length > sizeof packet - sizeof header) return -1;
  header.magic = DEVICE_LINK_MAGIC;
  header.type = type;
  header.argument = argument;
  header.length = (uint32_t)length;
  memcpy(packet, &header, sizeof header);
  if (length > 0) memcpy(packet + sizeof header, payload, length);
  return send(fd, packet, sizeof header + length, MSG_NOSIGNAL) == (ssize_t)(sizeof header + length) ? 0 : -1;
}

/* Waits up to timeoutMs for one packet and returns its size (header included),
 * 0 at end of stream, or -1. */
static inline ssize_t DeviceLinkReceive(int fd, void* buffer, size_t size, int timeoutMs) {
  struct pollfd waiter;
  waiter.fd = fd;
  waiter.events = POLLIN;
  waiter.revents = 0;
  if (poll(&waiter, 1, timeoutMs) <= 0) return -1;
  return recv(fd, buffer, size, 0);
}

/* Hands a destination list packet to every attached device and waits for each
 * to acknowledge it. Returns the number of devices that took it (0 when none
 * is attached), or -1 when the registry folder cannot be named. */
static inline int DeviceLinkSendDestinations(uint32_t stringCount, const void* packet, size_t length) {
  char folder[512];
  char path[1024];
  unsigned char answer[64];
  DIR* directory;
  struct dirent* entry;
  int delivered = 0;
  if (DeviceLinkRegistryPath(folder, sizeof folder) != 0) return -1;
  directory = opendir(folder);
  if (directory == NULL) return 0;
  while ((entry = readdir(directory)) != NULL) {
    size_t nameLength = strlen(entry->d_name);
    int fd;
    if (nameLength < 6 || strcmp(entry->d_name + nameLength - 5, ".sock") != 0) continue;
    if (snprintf(path, sizeof path, "%s/%s", folder, entry->d_name) >= (int)sizeof path) continue;
    fd = DeviceLinkConnect(path);
    if (fd < 0) continue;
    if (DeviceLinkSend(fd, kDeviceLinkDestinations, stringCount, packet, length) == 0 &&
        DeviceLinkReceive(fd, answer, sizeof answer, 5000) >= (ssize_t)sizeof(struct DeviceLinkHeader)) {
      delivered++;
    }
    close(fd);
  }
  closedir(directory);
  return delivered;
}

#endif /* PLATFORM_DEVICE_LINK_H */
