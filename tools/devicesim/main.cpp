// devicesim: a simulated USB device with HID panel buttons, published in the
// device registry of the runtime directory (see platform/DeviceLink.h).
//
//   devicesim attach [--vendor 0x2FB7] [--product 0x0417] [--name ID]
//                    [--elements FILE.plist] [--product-name TEXT]
//       Starts a background simulator for one device and prints its id once
//       the device is visible in the registry.
//   devicesim press --kind K [--direct D] [--rsln R] [--id ID]
//       Reports kind K (with the direct and rsln values when given) and then
//       kind 0, all in one burst.
//   devicesim set COOKIE=VALUE… [--id ID]     raw element values, one burst
//   devicesim panel [--wait] [--timeout SECONDS] [--id ID]
//       Prints the destination list received last (or waits for the next):
//       "marker 0x…", "count N", then one line per string. Exit 1 when none.
//   devicesim message TYPE [--id ID]          a general-interest message
//   devicesim detach [--id ID | --all]
//   devicesim list                            "id vendor product pid name"
//
// Without --id a command goes to the device whose id sorts first. The
// simulator logs what happens as JSON lines in <id>.log beside its socket.
// The command line is checked whole before anything is sent (kUsage below
// gives each value's range): a mistake is bad usage, status 2, and reaches
// no device.
#include "JsonText.h"
#include <brevock/CommandLine.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <platform/DeviceLink.h>
#include <platform/Diagnostics.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/Paths.h"
#include "prefs/Plist.h"

// The device model's identifiers and panel usages, as the daemon knows them.
#include "core/DeviceIdentifiers.h"

namespace {

// ------------------------------------------------------------ small helpers

std::string RegistryFolder() {
  // The registry's folder, made on first use and open to its user alone. An empty string means
  // that there is none to use. Only the last level is created, so the runtime directory itself
  // must exist; a folder that is there already is the usual case, not an error.
  std::string runtime = platform::RuntimeDirectory();
  if (runtime.empty()) return std::string();
  std::string folder = runtime + "/devices";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  return folder;
}

// Nanoseconds on the monotonic clock, so 2 s and 5 ns give 2000000005. Changes of the system's
// time do not disturb it, but the numbers are not calendar times; values' timestamps and log lines
// both use it and can be compared with each other.
uint64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

using tools::AppendUtf8;
using tools::JsonString;

// A destination packet, decoded: a 16-bit little-endian marker, then strings
// as a 16-bit byte length and UTF-16LE code units.
struct DestinationList {
  unsigned marker = 0;
  std::vector<std::string> strings;
  bool complete = true;  // false when the bytes end in the middle of a field
};

// Keeps the strings decoded before a fault and clears complete, so callers can show what did
// arrive. The bytes 01 00 04 00 41 00 42 00 give marker 1, then a length of 4 and the string "AB".
// A packet of just the marker is complete with no strings.
DestinationList Decode(const unsigned char* bytes, size_t size) {
  DestinationList list;
  auto read16 = [&](size_t at) { return static_cast<unsigned>(bytes[at] | (bytes[at + 1] << 8)); };
  if (size < 2) {
    list.complete = false;
    return list;
  }
  list.marker = read16(0);
  size_t at = 2;
  while (at < size) {
    // One byte left over cannot hold a length, and reading it as one would run past the end.
    if (at + 2 > size) {
      list.complete = false;
      break;
    }
    size_t length = read16(at);
    at += 2;
    // The length counts bytes, not characters, so an odd one would split a code unit. This check
    // also lets the loop below read without testing size again.
    if (at + length > size || length % 2 != 0) {
      list.complete = false;
      break;
    }
    std::string text;
    for (size_t i = 0; i < length; i += 2) {
      uint32_t unit = read16(at + i);
      // A high surrogate is joined with the low one after it: D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600. The test against length keeps the look ahead inside this string,
      // and a surrogate without its partner is passed on as it is.
      if (unit >= 0xD800 && unit < 0xDC00 && i + 2 < length) {
        uint32_t low = read16(at + i + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
      }
      AppendUtf8(text, unit);
    }
    list.strings.push_back(text);
    at += length;
  }
  return list;
}

// ------------------------------------------------------------ element trees

plist_t Element(int cookie, int usage, int type, int size) {
  // The caller owns the new node until it adds it to a parent. Containers in libplist take over
  // the items put into them, so freeing the root frees the whole tree.
  plist_t element = plist_new_dict();
  plist_dict_set_item(element, "ElementCookie", plist_new_uint(cookie));
  plist_dict_set_item(element, "Usage", plist_new_uint(usage));
  plist_dict_set_item(element, "UsagePage", plist_new_uint(0xFF00));
  plist_dict_set_item(element, "Type", plist_new_uint(type));
  plist_dict_set_item(element, "Size", plist_new_uint(size));
  return element;
}

// The panel's elements: kind (usage 8) and direct (usage 9) inside a nested
// collection, rsln (usage 3) in the outer one, beside an output element.
plist_t DefaultElements() {
  // Cookies 1 to 6 are distinct because set and press address elements by them. With this tree a
  // kind value goes to cookie 3, a direct value to 4 and an rsln value to 5. The nesting means
  // that a client has to walk into the collections to find them.
  plist_t inner = Element(2, 2, 513, 0);
  plist_t innerChildren = plist_new_array();
  plist_array_append_item(innerChildren, Element(3, kPanelKindUsage, 1, 8));
  plist_array_append_item(innerChildren, Element(4, kPanelDirectUsage, 1, 8));
  plist_dict_set_item(inner, "Elements", innerChildren);

  plist_t outer = Element(1, 1, 513, 0);
  plist_t outerChildren = plist_new_array();
  plist_array_append_item(outerChildren, inner);
  plist_array_append_item(outerChildren, Element(5, kPanelRslnUsage, 1, 8));
  plist_array_append_item(outerChildren, Element(6, 0x20, 129, 8));
  plist_dict_set_item(outer, "Elements", outerChildren);

  plist_t top = plist_new_array();
  plist_array_append_item(top, outer);
  return top;
}

// Accepts a null node, so the result of a dictionary lookup can be passed in directly; a missing
// entry and one that is not an integer both give nothing.
std::optional<long long> IntegerOf(plist_t node) {
  if (node == nullptr) return std::nullopt;
  if (plist_get_node_type(node) == PLIST_UINT) {
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return static_cast<long long>(value);
  }
  return std::nullopt;
}

// Finds the cookie of the last element with that usage (and a "Size"), walking
// arrays and the "Elements" of dictionaries depth first.
void FindCookie(plist_t node, int usage, std::optional<uint32_t>& cookie) {
  if (node == nullptr) return;
  if (plist_get_node_type(node) == PLIST_DICT) {
    if (plist_dict_get_item(node, "Size") != nullptr) {
      auto found = IntegerOf(plist_dict_get_item(node, "Usage"));
      auto value = IntegerOf(plist_dict_get_item(node, "ElementCookie"));
      // Each match overwrites the one before, which is what makes the last one win. A dictionary
      // is looked at before its children, so a match deeper down replaces that of its parent.
      // Without any match the caller's optional keeps its value.
      if (found && value && *found == usage) cookie = static_cast<uint32_t>(*value);
    }
    FindCookie(plist_dict_get_item(node, "Elements"), usage, cookie);
  } else if (plist_get_node_type(node) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(node); ++i) FindCookie(plist_array_get_item(node, i), usage, cookie);
  }
}

// ------------------------------------------------------------ the registry

struct Attached {
  // What a command knows of its target. The description is a copy read from the file once by
  // Target, so it does not follow later changes by the simulator.
  std::string id;
  std::string folder;
  platform::prefs::Plist description;
  std::string Socket() const { return folder + "/" + id + ".sock"; }
};

// The property list in a file, or null when there is none or it is too large
// or nested too deeply for the layer to read.
platform::prefs::Plist ReadPlistFile(const std::string& path) {
  std::optional<std::string> bytes = platform::prefs::ReadPlistBytes(path);
  return bytes ? platform::prefs::ParsePlist(*bytes) : platform::prefs::Plist();
}

platform::prefs::Plist ReadDescription(const std::string& path) {
  platform::prefs::Plist root = ReadPlistFile(path);
  // Drops anything but a dictionary, so callers that get a description can look up entries without
  // testing its type again.
  if (root && plist_get_node_type(root.get()) != PLIST_DICT) root.Reset();
  return root;
}

// A device counts as attached when its description file exists, whether or not its simulator still
// runs. A folder that cannot be opened gives an empty list.
std::vector<std::string> AttachedIds(const std::string& folder) {
  std::vector<std::string> ids;
  if (platform::UniquePtr<DIR, closedir> directory{opendir(folder.c_str())}) {
    while (dirent* entry = readdir(directory.get())) {
      std::string name = entry->d_name;
      // The extension has 6 characters, so "device1.plist" gives "device1" and a bare ".plist" is
      // passed over. Skipping names that start with a dot leaves out hidden files, and
      // ValidDeviceId refuses such names for devices.
      if (name.size() > 6 && name[0] != '.' && name.ends_with(".plist")) ids.push_back(name.substr(0, name.size() - 6));
    }
  }
  // readdir gives no useful order, and commands without --id rely on the first entry being a
  // stable choice. The order is by bytes, so device10 comes before device2.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ------------------------------------------------------------ the simulator

class Simulator {
 public:
  Simulator(std::string folder, std::string id, platform::prefs::Plist description)
      : folder_(std::move(folder)), id_(std::move(id)), description_(std::move(description)) {}

  // Creates the socket and publishes the description. False on failure.
  bool Publish();
  // Serves clients until detached or signalled, then removes the device.
  void Serve();

 private:
  // One connection to the socket. An fd of -1 marks a closed one until Serve sweeps it out. Values
  // go to clients that have sent an open request, and waitsForPanel holds for a single destination
  // list.
  struct Client {
    int fd;
    bool opened = false;
    bool waitsForPanel = false;
  };

  std::string Path(const char* extension) const { return folder_ + "/" + id_ + extension; }
  void Log(const std::string& fields);
  bool WriteDescription();
  void Handle(Client& client, const unsigned char* packet, size_t size);
  void Unpublish();

  std::string folder_;
  std::string id_;
  platform::prefs::Plist description_;
  int listener_ = -1;
  std::vector<Client> clients_;
  // The payload exactly as received, kept undecoded so that a later panel request gets the same
  // bytes that the device was sent.
  std::vector<unsigned char> lastList_;
  uint32_t lastCount_ = 0;
  // Kept apart from lastList_ because a list with an empty payload has still been received, which
  // an empty vector alone could not tell from none.
  bool haveList_ = false;
  bool detached_ = false;
  // Raised with each message, so two messages of the same type in a row still change the
  // description that watchers read.
  uint64_t messageSerial_ = 0;
};

// The handler does nothing but set this flag, which is all that is sure to be allowed in a signal
// handler. The signal also interrupts the poll in Serve, whose loop then sees the flag.
volatile sig_atomic_t quitRequested = 0;
void OnQuit(int) { quitRequested = 1; }

// The argument is ready JSON text, one or more members without braces, so callers must pass any
// free text through JsonString first. A call with "\"event\":\"open\"" gives a line such as
// {"time":5,"id":"device1","event":"open"}.
void Simulator::Log(const std::string& fields) {
  std::string line = "{\"time\":" + std::to_string(Now()) + ",\"id\":" + JsonString(id_) + "," + fields + "}\n";
  // Opened anew for each line and in append mode, so the log can be removed or read while the
  // simulator runs. A log that cannot be written is ignored and does not stop the device.
  int fd = open(Path(".log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

bool Simulator::WriteDescription() {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(description_.get(), &xml, &length);
  if (xml == nullptr) return false;
  // In the same folder as the final file, since a rename works only within one file system. The
  // leading dot and the .tmp ending keep AttachedIds from taking it for a device.
  std::string temporary = folder_ + "/." + id_ + ".plist.tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as failure, so an incomplete description does not get renamed into place
  // and readers see either the old file or a whole new one.
  bool written = fd >= 0 && write(fd, xml, length) == static_cast<ssize_t>(length);
  if (fd >= 0) close(fd);
  std::free(xml);
  // The rename is the moment the device appears (or changes) for watchers.
  return written && rename(temporary.c_str(), Path(".plist").c_str()) == 0;
}

// The socket listens before the description is written, because the description is what makes the
// device visible: a client that finds it can connect at once.
bool Simulator::Publish() {
  std::string socketPath = Path(".sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A socket path has a small fixed limit in the address structure. This check, which leaves room
  // for the final NUL, is what makes the copy below fit.
  if (socketPath.size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, socketPath.c_str());
  // A socket file left by a simulator that ended without cleaning up would make bind fail.
  unlink(socketPath.c_str());
  listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0) {
    return false;
  }
  if (!WriteDescription()) return false;
  uint64_t vendor = 0;
  uint64_t product = 0;
  plist_get_uint_val(plist_dict_get_item(description_.get(), "VendorID"), &vendor);
  plist_get_uint_val(plist_dict_get_item(description_.get(), "ProductID"), &product);
  Log("\"event\":\"attach\",\"vendor\":" + std::to_string(vendor) + ",\"product\":" + std::to_string(product) +
      ",\"pid\":" + std::to_string(getpid()));
  return true;
}

void Simulator::Unpublish() {
  // The description goes first, so the device disappears from listings before its socket stops
  // being reachable. The log file stays behind for reading after the detach.
  unlink(Path(".plist").c_str());
  unlink(Path(".sock").c_str());
  Log("\"event\":\"detach\"");
}

// Takes one whole packet, since the socket type keeps message boundaries. A packet that is too
// short, has the wrong magic or a length that does not match what arrived is dropped without an
// answer, and the sender then runs into its timeout.
void Simulator::Handle(Client& client, const unsigned char* packet, size_t size) {
  DeviceLinkHeader header;
  if (size < sizeof header) return;
  // Copied out rather than cast, because the byte buffer need not be aligned for the structure.
  std::memcpy(&header, packet, sizeof header);
  if (header.magic != DEVICE_LINK_MAGIC || header.length != size - sizeof header) return;
  const unsigned char* payload = packet + sizeof header;
  switch (header.type) {
    case kDeviceLinkOpen:
      if (!client.opened) Log("\"event\":\"open\"");
      client.opened = true;
      break;
    case kDeviceLinkValues: {
      // The header's argument is the number of values, so it must agree with the payload's length
      // before that many are allocated and copied.
      if (header.length != header.argument * sizeof(DeviceLinkValue)) return;
      std::vector<DeviceLinkValue> values(header.argument);
      if (header.length > 0) std::memcpy(values.data(), payload, header.length);
      std::string list;
      for (DeviceLinkValue& value : values) {
        // The sender's timestamp, 0 from this tool, is replaced by the simulator's clock, as
        // though the device itself had produced the values at this moment.
        value.timestamp = Now();
        list += std::string(list.empty() ? "" : ",") + "{\"cookie\":" + std::to_string(value.cookie) +
                ",\"value\":" + std::to_string(value.value) + "}";
      }
      int receivers = 0;
      // Goes to each client that has sent an open request, in one packet, so a press and its
      // release arrive together. A send that fails is left out of the count and does not stop the
      // others.
      for (Client& other : clients_) {
        if (other.opened &&
            DeviceLinkSend(other.fd, kDeviceLinkValues, header.argument, values.data(), header.length) == 0) {
          receivers++;
        }
      }
      Log("\"event\":\"values\",\"values\":[" + list + "],\"receivers\":" + std::to_string(receivers));
      // Sent after the values have gone out, so when press or set returns the report is already on
      // its way to the receivers. The argument tells how many there were.
      DeviceLinkSend(client.fd, kDeviceLinkAck, static_cast<uint32_t>(receivers), nullptr, 0);
      break;
    }
    case kDeviceLinkDestinations: {
      lastList_.assign(payload, payload + header.length);
      lastCount_ = header.argument;
      haveList_ = true;
      // Decoded for the log alone; what is stored and passed on stays the raw payload. A malformed
      // list is therefore still accepted and logged with complete set to false.
      DestinationList list = Decode(lastList_.data(), lastList_.size());
      std::string strings;
      for (const std::string& text : list.strings)
        strings += std::string(strings.empty() ? "" : ",") + JsonString(text);
      std::string hex;
      for (unsigned char byte : lastList_) {
        // Two hex digits and the final NUL that snprintf writes.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
      }
      Log("\"event\":\"destinations\",\"marker\":" + std::to_string(list.marker) +
          ",\"count\":" + std::to_string(lastCount_) + ",\"strings\":[" + strings +
          "],\"complete\":" + (list.complete ? "true" : "false") + ",\"bytes\":\"" + hex + "\"");
      DeviceLinkSend(client.fd, kDeviceLinkAck, 0, nullptr, 0);
      for (Client& other : clients_) {
        if (other.waitsForPanel) {
          DeviceLinkSend(other.fd, kDeviceLinkDestinations, lastCount_, lastList_.data(), lastList_.size());
          // Each wait is answered once; a client that wants the next list as well has to ask
          // again.
          other.waitsForPanel = false;
        }
      }
      break;
    }
    case kDeviceLinkPanel:
      // With an argument of 1 nothing is sent now, even when a list is stored: the answer comes
      // from the destinations case above when the next one arrives. Otherwise the stored list is
      // sent at once, or a packet saying that there is none.
      if (header.argument == 1) {
        client.waitsForPanel = true;
      } else if (haveList_) {
        DeviceLinkSend(client.fd, kDeviceLinkDestinations, lastCount_, lastList_.data(), lastList_.size());
      } else {
        DeviceLinkSend(client.fd, kDeviceLinkNone, 0, nullptr, 0);
      }
      break;
    case kDeviceLinkMessage:
      messageSerial_++;
      // Setting an item replaces the earlier one, so the description holds the latest message, not
      // a history. Rewriting the file is how watchers learn of it.
      plist_dict_set_item(description_.get(), "MessageSerial", plist_new_uint(messageSerial_));
      plist_dict_set_item(description_.get(), "MessageType", plist_new_uint(header.argument));
      WriteDescription();
      Log("\"event\":\"message\",\"type\":" + std::to_string(header.argument));
      DeviceLinkSend(client.fd, kDeviceLinkAck, 0, nullptr, 0);
      break;
    case kDeviceLinkDetach:
      // The files go before the answer, so that a detach that has returned
      // has also removed the device.
      Unpublish();
      // Ends both loops in Serve and tells it that the files have been removed already.
      detached_ = true;
      DeviceLinkSend(client.fd, kDeviceLinkAck, 0, nullptr, 0);
      break;
    default:
      break;
  }
}

void Simulator::Serve() {
  while (!detached_ && !quitRequested) {
    // Rebuilt on each turn with the listener at index 0 and client i - 1 at index i. The loop
    // below depends on that relation, so clients_ must not lose or reorder entries until it is
    // done.
    std::vector<pollfd> waiters{{listener_, POLLIN, 0}};
    for (const Client& client : clients_) waiters.push_back({client.fd, POLLIN, 0});
    if (poll(waiters.data(), waiters.size(), -1) < 0) continue;  // EINTR: look at quitRequested
    if (waiters[0].revents & POLLIN) {
      // Non-blocking, so a client that does not read its packets cannot hold up the simulator for
      // everyone else. The new client goes to the end of clients_ and has no waiter yet; it is
      // served from the next turn on.
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) clients_.push_back(Client{fd});
    }
    for (size_t i = 1; i < waiters.size() && !detached_; ++i) {
      // Tests for any event and not just POLLIN, so a hang-up or an error also reaches recv, which
      // then leads to the connection being closed.
      if (waiters[i].revents == 0) continue;
      Client& client = clients_[i - 1];
      unsigned char packet[DEVICE_LINK_MAX_PACKET];
      ssize_t size = recv(client.fd, packet, sizeof packet, MSG_DONTWAIT);
      if (size > 0) {
        Handle(client, packet, static_cast<size_t>(size));
      } else if (size == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (client.opened) Log("\"event\":\"close\"");
        close(client.fd);
        // Marked here and erased after the loop, because erasing now would shift the clients that
        // follow away from their waiters.
        client.fd = -1;
      }
    }
    std::erase_if(clients_, [](const Client& client) { return client.fd < 0; });
  }
  // After a detach request Handle has removed the files already. This covers the end by signal.
  if (!detached_) Unpublish();
  for (const Client& client : clients_) close(client.fd);
  close(listener_);
}

// ------------------------------------------------------------ the command line

constexpr brevock::Usage kUsage{
    "devicesim",
    "usage: devicesim attach [--vendor V] [--product P] [--name ID] [--elements FILE] [--product-name TEXT]\n"
    "       devicesim press --kind K [--direct D] [--rsln R] [--id ID]\n"
    "       devicesim set COOKIE=VALUE... [--id ID]\n"
    "       devicesim panel [--wait] [--timeout SECONDS] [--id ID]\n"
    "       devicesim message TYPE [--id ID]\n"
    "       devicesim detach [--id ID | --all]\n"
    "       devicesim list\n",
    "A simulated USB device with HID panel buttons, published in the device registry of the runtime\n"
    "directory, where the daemon (with the registry backend) finds it.\n"
    "\n"
    "Commands:\n"
    "  attach    start a simulator for one device in the background and print its id; V and P are\n"
    "            the USB vendor and product IDs (0-0xFFFF; default 0x2FB7 and 0x0417), ID its name\n"
    "            (default device1, device2 ...), FILE an element tree as a property list (default:\n"
    "            the panel's kind, direct and rsln elements, usages 8, 9 and 3)\n"
    "  press     a panel button: kind K (1-255) with the direct and rsln values D and R (0-255),\n"
    "            then the release (kind 0), in one report\n"
    "  set       raw element values in one report: COOKIE 0-4294967295, VALUE a 32-bit signed number\n"
    "  panel     print the destination list received last (with --wait: the next one, waiting up\n"
    "            to SECONDS, 0-3600, default 30): \"marker 0x...\", \"count N\", then one line per string\n"
    "  message   a general-interest message of TYPE (0-0xFFFFFFFF) to the device's watchers\n"
    "  detach    remove the device (--all: every device)\n"
    "  list      one line per device: \"id vendor product pid name\"\n"
    "Without --id a command goes to the device whose id sorts first. Numbers are decimal, or\n"
    "hexadecimal after 0x. Each simulator logs what happens as JSON lines in ID.log beside its\n"
    "socket, in the \"devices\" folder of the runtime directory.\n"
    "\n"
    "  --help      print this text and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Environment: PLATFORM_RUNTIME_DIR (default $XDG_RUNTIME_DIR/platform), HOME.\n"
    "Exit status: 0 done; 1 failed (no device, no runtime directory, no answer, no destination\n"
    "list); 2 bad usage.\n"};

// The second field says that the option takes a value; those without it are plain flags. The
// parser accepts each of them with any command, and Check then narrows them to the ones the
// command knows.
const brevock::OptionSpec kOptions[] = {
    {"--vendor", true},       {"--product", true}, {"--name", true},    {"--elements", true},
    {"--product-name", true}, {"--kind", true},    {"--direct", true},  {"--rsln", true},
    {"--id", true},           {"--wait"},          {"--timeout", true}, {"--all"},
};

// The options and the number of other words each command takes, and what
// is said when words are missing.
struct CommandSpec {
  std::string_view name;
  std::vector<std::string_view> options;
  // Counted without the command's own name.
  size_t leastWords, mostWords;
  // Must be given wherever leastWords is above 0: Check makes a string from it without testing for
  // null.
  const char* missing = nullptr;
};
// Check accepts the names in this table and no others. A command added here also needs its branch
// in Run, whose last branch treats whatever is left as detach.
const CommandSpec kCommands[] = {
    {"attach", {"--vendor", "--product", "--name", "--elements", "--product-name"}, 0, 0},
    {"press", {"--kind", "--direct", "--rsln", "--id"}, 0, 0},
    {"set", {"--id"}, 1, SIZE_MAX, "set needs at least one COOKIE=VALUE"},
    {"panel", {"--wait", "--timeout", "--id"}, 0, 0},
    {"message", {"--id"}, 1, 1, "message needs a TYPE"},
    {"detach", {"--id", "--all"}, 0, 0},
    {"list", {}, 0, 0},
};

// The panel's report carries the kind, direct and rsln values as one byte
// each; a kind of 0 is no button at all.
constexpr long long kByteMax = 255;
constexpr long long kIdentifierMax = 0xFFFF;
// In milliseconds this is 3600000, which fits the int that Request takes.
constexpr long long kTimeoutMaxSeconds = 3600;

// A command line, checked whole before anything is looked up or sent, so
// that a mistake sends nothing.
struct Command {
  std::string name;
  std::string id;  // --id, or --name of attach; "" for the default
  bool all = false;
  // attach
  long long vendor = kDeviceVendorID;
  long long product = kDeviceProductID;
  std::optional<std::string> elements;
  std::string productName = "Z417 Panel";
  // press
  int kind = 0;
  // Unset differs from 0: an option that was not given sends no value for its element, while an
  // explicit 0 is sent.
  std::optional<int> direct;
  std::optional<int> rsln;
  // set
  std::vector<DeviceLinkValue> values;
  // panel
  bool wait = false;
  int timeoutSeconds = 30;
  // message
  uint32_t messageType = 0;
};

// A device id names files in the registry folder, so it is one plain name.
bool ValidDeviceId(const std::string& id) {
  // Besides a path separator this refuses "." and "..", and names that AttachedIds would not list
  // because they start with a dot.
  return !id.empty() && id.find('/') == std::string::npos && !id.starts_with(".");
}

// The checked command, or the problem with the command line.
std::variant<Command, std::string> Check(const std::string& name, const brevock::ParsedArguments& arguments,
                                         std::span<const std::string> words) {
  // The tests run from the general to the particular: the command's name, its options, the number
  // of words, and then each value. The first problem found is the one returned.
  const auto* spec = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&](const CommandSpec& candidate) { return candidate.name == name; });
  if (spec == std::end(kCommands)) return "unknown command " + name;
  if (std::optional<std::string> problem = arguments.OnlyOptions(spec->options, name)) return *problem;
  // The first word too many is named. Indexing with mostWords is in range because there are more
  // words than that.
  if (words.size() > spec->mostWords) return "unexpected argument " + words[spec->mostWords];
  if (words.size() < spec->leastWords) return std::string(spec->missing);

  Command command;
  command.name = name;
  std::string problem;
  // A number option within its range: false (with the problem) when it is
  // given and is not one.
  auto number = [&](const char* option, long long low, long long high, auto& into) {
    std::optional<std::string> text = arguments.Value(option);
    // An option that is not given succeeds and leaves the target alone, which is how the defaults
    // in Command survive.
    if (!text) return true;
    std::optional<long long> value = brevock::ParseInteger(*text, low, high);
    if (!value) {
      problem = brevock::NumberProblem(option, low, high);
      return false;
    }
    // The cast to the target's type loses nothing as long as the range passed in fits that type,
    // which holds for the calls below.
    into = static_cast<std::remove_reference_t<decltype(into)>>(*value);
    return true;
  };

  // For attach the id is the name of a new device and for the others that of an existing one; both
  // follow the same rule and land in the same field.
  std::optional<std::string> id = arguments.Value(name == "attach" ? "--name" : "--id");
  if (id) {
    if (!ValidDeviceId(*id)) {
      return std::string(name == "attach" ? "--name" : "--id") +
             " must be a plain name (no '/', not starting with '.')";
    }
    command.id = *id;
  }
  command.all = arguments.Has("--all");
  // The message can name detach because OnlyOptions has already refused --all for other commands.
  if (command.all && id) return std::string("detach takes --id or --all, not both");

  if (name == "attach") {
    if (!number("--vendor", 0, kIdentifierMax, command.vendor) ||
        !number("--product", 0, kIdentifierMax, command.product)) {
      return problem;
    }
    command.elements = arguments.Value("--elements");
    if (std::optional<std::string> text = arguments.Value("--product-name")) command.productName = *text;
  } else if (name == "press") {
    if (!arguments.Has("--kind")) return std::string("press needs --kind");
    // Parsed into plain integers and copied to the optionals below only when the option was given,
    // so an absent --direct does not turn into a 0.
    int direct = 0;
    int rsln = 0;
    if (!number("--kind", 1, kByteMax, command.kind) || !number("--direct", 0, kByteMax, direct) ||
        !number("--rsln", 0, kByteMax, rsln)) {
      return problem;
    }
    if (arguments.Has("--direct")) command.direct = direct;
    if (arguments.Has("--rsln")) command.rsln = rsln;
  } else if (name == "set") {
    for (const std::string& word : words) {
      // Split at the first equals sign: "3=8" gives cookie 3 and value 8. Without one both
      // optionals stay empty and the word is refused. One bad word refuses the whole command,
      // since nothing has been sent yet.
      size_t equals = word.find('=');
      std::optional<long long> cookie;
      std::optional<long long> value;
      if (equals != std::string::npos) {
        cookie = brevock::ParseInteger(std::string_view(word).substr(0, equals), 0, UINT32_MAX);
        value = brevock::ParseInteger(std::string_view(word).substr(equals + 1), INT32_MIN, INT32_MAX);
      }
      if (!cookie || !value) {
        return "'" + word + "' is not COOKIE=VALUE with a cookie from 0 to 4294967295 and a 32-bit signed value";
      }
      // The timestamp is left at 0 for the simulator to fill in.
      command.values.push_back({static_cast<uint32_t>(*cookie), static_cast<int32_t>(*value), 0});
    }
  } else if (name == "panel") {
    command.wait = arguments.Has("--wait");
    if (!number("--timeout", 0, kTimeoutMaxSeconds, command.timeoutSeconds)) return problem;
  } else if (name == "message") {
    // The table asks for exactly one word here, so the first one exists.
    std::optional<long long> type = brevock::ParseInteger(words[0], 0, UINT32_MAX);
    if (!type) return brevock::NumberProblem("the message TYPE", 0, UINT32_MAX);
    command.messageType = static_cast<uint32_t>(*type);
  }
  return command;
}

// ------------------------------------------------------------ commands

int Attach(const Command& command, const std::string& folder) {
  std::string id = command.id;
  if (id.empty()) {
    std::vector<std::string> taken = AttachedIds(folder);
    // Takes the lowest free number: with device1 and device3 attached the new one is device2.
    for (int n = 1; id.empty(); ++n) {
      std::string candidate = "device" + std::to_string(n);
      if (std::find(taken.begin(), taken.end(), candidate) == taken.end()) id = candidate;
    }
  }
  struct stat existing {};
  // Looks at the file and not at a process, so what a crashed simulator left behind also blocks
  // the name until detach removes it.
  if (stat((folder + "/" + id + ".plist").c_str(), &existing) == 0) {
    std::fprintf(stderr, "devicesim: a device named %s is attached already\n", id.c_str());
    return 1;
  }

  plist_t elements = nullptr;
  if (command.elements) {
    platform::prefs::Plist file = ReadPlistFile(*command.elements);
    if (file && plist_get_node_type(file.get()) == PLIST_DICT) {
      // A dictionary file holds the tree under "Elements".
      plist_t tree = plist_dict_get_item(file.get(), "Elements");
      // The lookup gives a node that still belongs to the file's tree, which is freed at the end
      // of this block, so the part that is kept has to be a copy.
      elements = tree == nullptr ? nullptr : plist_copy(tree);
    } else {
      // Any other root is taken whole, and releasing it hands over ownership without a copy. A
      // file that could not be read gives null here and is reported below.
      elements = file.Release();
    }
    if (elements == nullptr) {
      std::fprintf(stderr, "devicesim: no element tree in %s\n", command.elements->c_str());
      return 1;
    }
  } else {
    elements = DefaultElements();
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  platform::prefs::Plist owned(plist_new_dict());
  plist_t description = owned.get();
  plist_dict_set_item(description, "ID", plist_new_string(id.c_str()));
  plist_dict_set_item(description, "VendorID", plist_new_uint(static_cast<uint64_t>(command.vendor)));
  plist_dict_set_item(description, "ProductID", plist_new_uint(static_cast<uint64_t>(command.product)));
  plist_dict_set_item(description, "Product", plist_new_string(command.productName.c_str()));
  // The description takes over the element tree, which is freed with it from here on.
  plist_dict_set_item(description, "Elements", elements);

  // Carries one byte from the simulator back to this command: 'y' once the device is published,
  // 'n' when that failed.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    // The simulator runs detached from the caller's session and output, in a
    // grandchild, so that it outlives the command and is no one's zombie.
    close(ready[0]);
    // A session of its own takes the simulator away from the caller's terminal. The second fork
    // leaves the session's leader to exit at once, so the simulator is not a leader and cannot
    // gain a terminal by opening one.
    setsid();
    // A failed fork gives -1 and exits here too. The pipe then closes without a byte, which the
    // parent takes as a failure.
    if (fork() != 0) _exit(0);
    // If the simulator kept the caller's output open, a script capturing the printed id through a
    // pipe would wait for as long as the device exists.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
    signal(SIGTERM, OnQuit);
    signal(SIGINT, OnQuit);
    signal(SIGHUP, OnQuit);
    signal(SIGPIPE, SIG_IGN);
    std::string instance =
        std::to_string(getpid()) + "-" + std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
    // Set after the second fork, so it is the number of the process that serves the device and not
    // that of the command or the short-lived child. Together with the time it makes Instance
    // differ between attachments even when a process number is used again.
    plist_dict_set_item(description, "PID", plist_new_uint(static_cast<uint64_t>(getpid())));
    plist_dict_set_item(description, "Instance", plist_new_string(instance.c_str()));
    Simulator simulator(folder, id, std::move(owned));
    char status = simulator.Publish() ? 'y' : 'n';
    ssize_t ignored = write(ready[1], &status, 1);
    (void)ignored;
    close(ready[1]);
    if (status == 'y') simulator.Serve();
    // Leaves without running exit handlers or flushing stdio buffers, which are copies of those of
    // the command that was started.
    _exit(0);
  }
  owned.Reset();
  // The parent's own write end has to go, or the read below would wait forever when the simulator
  // dies before it reports.
  close(ready[1]);
  char status = 'n';
  // Waits until the simulator has published the device or given up, so an id that is printed
  // belongs to a device that can be found and reached.
  ssize_t got = read(ready[0], &status, 1);
  close(ready[0]);
  // Reaps the first child, which has exited right after its fork. The simulator is not a child of
  // this process and is not waited for.
  waitpid(child, nullptr, 0);
  if (got != 1 || status != 'y') {
    std::fprintf(stderr, "devicesim: could not attach %s\n", id.c_str());
    return 1;
  }
  std::printf("%s\n", id.c_str());
  return 0;
}

// The device a command is for: --id, else the first attached.
std::optional<Attached> Target(const std::string& wanted, const std::string& folder) {
  std::string id = wanted;
  if (id.empty()) {
    std::vector<std::string> ids = AttachedIds(folder);
    if (ids.empty()) {
      std::fputs("devicesim: no device is attached\n", stderr);
      return std::nullopt;
    }
    id = ids.front();
  }
  // Reading the description also serves as the test that the device exists. A file that holds no
  // dictionary is treated as no device.
  platform::prefs::Plist description = ReadDescription(folder + "/" + id + ".plist");
  if (!description) {
    std::fprintf(stderr, "devicesim: no device %s\n", id.c_str());
    return std::nullopt;
  }
  return Attached{id, folder, std::move(description)};
}

// Sends one request and waits for the answer; the answer's header, or nothing.
std::optional<DeviceLinkHeader> Request(const Attached& device, uint32_t type, uint32_t argument, const void* payload,
                                        size_t length, std::vector<unsigned char>* answerPayload = nullptr,
                                        int timeoutMs = 10000) {
  // Each request uses a connection of its own and sends no open request, so no value reports
  // arrive on it and the first packet received can be taken as the answer.
  int fd = DeviceLinkConnect(device.Socket().c_str());
  if (fd < 0) return std::nullopt;
  std::optional<DeviceLinkHeader> answer;
  unsigned char packet[DEVICE_LINK_MAX_PACKET];
  if (DeviceLinkSend(fd, type, argument, payload, length) == 0) {
    ssize_t size = DeviceLinkReceive(fd, packet, sizeof packet, timeoutMs);
    DeviceLinkHeader header;
    // Covers a timeout, a closed connection and a packet shorter than a header, each of which
    // leaves the answer empty.
    if (size >= static_cast<ssize_t>(sizeof header)) {
      std::memcpy(&header, packet, sizeof header);
      answer = header;
      if (answerPayload != nullptr) answerPayload->assign(packet + sizeof header, packet + size);
    }
  }
  close(fd);
  return answer;
}

int SendValues(const Attached& device, const std::vector<DeviceLinkValue>& values) {
  auto answer = Request(device, kDeviceLinkValues, static_cast<uint32_t>(values.size()), values.data(),
                        values.size() * sizeof(DeviceLinkValue));
  // The number of receivers in the answer is not looked at, so a press that no client was
  // listening for still counts as done.
  if (!answer || answer->type != kDeviceLinkAck) {
    std::fprintf(stderr, "devicesim: %s did not answer\n", device.id.c_str());
    return 1;
  }
  return 0;
}

// Finds the cookies in the device's own description rather than assuming those of the default
// tree, so it also works with elements loaded from a file.
int Press(const Command& command, const Attached& device) {
  plist_t elements = plist_dict_get_item(device.description.get(), "Elements");
  std::optional<uint32_t> kindCookie;
  std::optional<uint32_t> directCookie;
  std::optional<uint32_t> rslnCookie;
  FindCookie(elements, kPanelKindUsage, kindCookie);
  FindCookie(elements, kPanelDirectUsage, directCookie);
  FindCookie(elements, kPanelRslnUsage, rslnCookie);
  if (!kindCookie) {
    std::fputs("devicesim: the device has no kind element (usage 8)\n", stderr);
    return 1;
  }
  // The kind comes first and its release last, with the other values between. With the default
  // elements, --kind 5 --direct 2 sends cookie 3 = 5, cookie 4 = 2 and cookie 3 = 0.
  std::vector<DeviceLinkValue> values{{*kindCookie, command.kind, 0}};
  for (auto [name, value, cookie] :
       {std::tuple{"direct", command.direct, directCookie}, std::tuple{"rsln", command.rsln, rslnCookie}}) {
    // Tested before the cookie, so a device without a direct or rsln element is a problem only
    // when a value for it was asked for.
    if (!value) continue;
    if (!cookie) {
      std::fprintf(stderr, "devicesim: the device has no %s element\n", name);
      return 1;
    }
    values.push_back({*cookie, *value, 0});
  }
  values.push_back({*kindCookie, 0, 0});  // the release
  return SendValues(device, values);
}

int Panel(const Command& command, const Attached& device) {
  std::vector<unsigned char> bytes;
  // The timeout holds with and without --wait; without it the simulator answers at once from what
  // it has stored.
  auto answer =
      Request(device, kDeviceLinkPanel, command.wait ? 1 : 0, nullptr, 0, &bytes, command.timeoutSeconds * 1000);
  if (!answer || answer->type != kDeviceLinkDestinations) {
    std::fputs(
        command.wait ? "devicesim: no destination list arrived\n" : "devicesim: no destination list received yet\n",
        stderr);
    return 1;
  }
  DestinationList list = Decode(bytes.data(), bytes.size());
  // The count is the number the sender stated in its packet, not the number of strings decoded, so
  // the two can differ in a faulty list.
  std::printf("marker 0x%04X\ncount %u\n", list.marker, answer->argument);
  for (const std::string& text : list.strings) std::printf("%s\n", text.c_str());
  if (!list.complete) std::printf("(truncated)\n");
  return 0;
}

// Succeeds either way: a running simulator removes its own files before it answers, and for one
// that does not answer they are removed here.
int Detach(const Attached& device) {
  auto answer = Request(device, kDeviceLinkDetach, 0, nullptr, 0);
  if (!answer || answer->type != kDeviceLinkAck) {
    // A simulator that is gone without cleaning up: remove its files.
    unlink((device.folder + "/" + device.id + ".plist").c_str());
    unlink(device.Socket().c_str());
  }
  std::printf("%s\n", device.id.c_str());
  return 0;
}

int List(const std::string& folder) {
  for (const std::string& id : AttachedIds(folder)) {
    platform::prefs::Plist owned = ReadDescription(folder + "/" + id + ".plist");
    // The device may have been detached between listing the folder and reading its file.
    if (!owned) continue;
    plist_t description = owned.get();
    uint64_t vendor = 0;
    uint64_t product = 0;
    uint64_t pid = 0;
    // Starts as null so that a description without a product name prints an empty field and the
    // free below does nothing.
    char* name = nullptr;
    plist_get_uint_val(plist_dict_get_item(description, "VendorID"), &vendor);
    plist_get_uint_val(plist_dict_get_item(description, "ProductID"), &product);
    plist_get_uint_val(plist_dict_get_item(description, "PID"), &pid);
    plist_get_string_val(plist_dict_get_item(description, "Product"), &name);
    std::printf("%s 0x%04llX 0x%04llX %llu %s\n", id.c_str(), static_cast<unsigned long long>(vendor),
                static_cast<unsigned long long>(product), static_cast<unsigned long long>(pid),
                name == nullptr ? "" : name);
    std::free(name);
  }
  return 0;
}

int Run(const Command& command, const std::string& folder) {
  if (command.name == "attach") return Attach(command, folder);
  if (command.name == "list") return List(folder);
  if (command.name == "detach" && command.all) {
    // Works on a list taken beforehand, so files that vanish during the loop do not disturb it,
    // and a device that has gone in the meantime is passed over. With nothing attached the command
    // succeeds.
    for (const std::string& id : AttachedIds(folder)) {
      if (auto device = Target(id, folder)) {
        Detach(*device);
      }
    }
    return 0;
  }
  // Attach, list and detach --all have returned by now; what follows needs one particular device.
  std::optional<Attached> device = Target(command.id, folder);
  if (!device) return 1;
  int status = 0;
  if (command.name == "press") {
    status = Press(command, *device);
  } else if (command.name == "set") {
    status = SendValues(*device, command.values);
  } else if (command.name == "panel") {
    status = Panel(command, *device);
  } else if (command.name == "message") {
    auto answer = Request(*device, kDeviceLinkMessage, command.messageType, nullptr, 0);
    status = answer && answer->type == kDeviceLinkAck ? 0 : 1;
  } else {
    // Detach is what remains, because Check has refused names that are not in its table.
    status = Detach(*device);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  PlatformSetDiagnosticHandler(PlatformWriteDiagnosticToStderr, nullptr);
  brevock::ParseOutcome parsed = brevock::ParseArguments(brevock::ArgumentsOf(argc, argv), kOptions);
  if (parsed.standard != brevock::StandardOption::kNone) return brevock::Answer(kUsage, parsed.standard);
  if (!parsed.problem.empty()) return brevock::BadUsage(kUsage, parsed.problem);
  // The command is the first word; the options may stand before or after it.
  const std::vector<std::string>& words = parsed.arguments.words();
  if (words.empty()) return brevock::BadUsage(kUsage, "no command given");
  // The words after the command are passed as a span over the parsed arguments, which stay alive
  // in main while Check reads them.
  std::variant<Command, std::string> checked = Check(words.front(), parsed.arguments, std::span(words).subspan(1));
  if (const std::string* problem = std::get_if<std::string>(&checked)) return brevock::BadUsage(kUsage, *problem);

  // A simulator may close the connection while a request is being sent. With the signal ignored
  // the send fails with an error that Request can handle, instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  std::string folder = RegistryFolder();
  if (folder.empty()) {
    std::fputs("devicesim: no usable runtime directory\n", stderr);
    return 1;
  }
  return Run(std::get<Command>(checked), folder);
}
