// The scan destinations in the order the device's panel shows them: 0 "Scan
// to File", 1 "To Clipboard", then the entries of the Kestrio application's
// "ApplicationList" in their stored order. The list is kept by KestrioPrefs;
// this file adds what the receiver needs on top: reading an entry for a
// scan, starting its application with a file, and editing the panel names.
#pragma once

#include <Carbon/Carbon.h>

#include <cstdint>
#include <string>
#include <vector>

#include "destinations/KestrioPrefs.h"

namespace scanreceiver {

inline constexpr int32_t kScanToFile = 0;
inline constexpr int32_t kToClipboard = 1;
inline constexpr int32_t kFirstApplication = 2;
// The daemon sends the panel at most this many applications.
inline constexpr int kPanelApplications = 18;
// And at most this many UTF-16 units of each name.
inline constexpr int kPanelNameUnits = 15;

struct Destination {
  enum class Kind { kFile, kClipboard, kApplication, kNone } kind = Kind::kNone;
  std::string name;      // what the panel shows
  FSSpec application{};  // kApplication: the file to start
  std::string error;     // kNone: why the index names no destination
};

// The destination at a panel index, read from the stored list as it is now.
Destination ResolveDestination(int32_t index);

// Starts the application with the file's path as its one argument; "" when
// it started, else why not, for the user.
std::string OpenWithApplication(const Destination& destination, const std::string& filePath);

// KestrioPrefs on the Kestrio application's domain, mutable, with the one
// edit the class itself does not make: the name the panel shows ("OpName").
class DestinationList : public KestrioPrefs {
 public:
  DestinationList();
  ~DestinationList() override;

  // Sets or (with null) removes the entry's "OpName" and stores the list.
  bool SetOpName(CFIndex index, CFStringRef opName);
};

// One row of `destinations list`: panel index, panel name, and for an
// application its name and location.
struct DestinationRow {
  int index = 0;
  std::string panelName;
  std::string applicationName;
  std::string location;      // a platform path
  bool panelShowsIt = true;  // false past the panel's 18 applications
};
std::vector<DestinationRow> ListDestinations();

// The `scanreceiver destinations …` command; arguments after "destinations".
// Prints to out and err; returns the exit status.
int RunDestinationsCommand(const std::vector<std::string>& arguments, FILE* out, FILE* err);

// What the post-install event does: when the Kestrio application's domain has
// no "ApplicationList", stores one with an entry for each known image
// application found on this system (none found: an empty list). Returns a
// line for the journal.
std::string CreateDefaultDestinations();

}  // namespace scanreceiver
