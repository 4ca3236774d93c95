// The receiver's own settings: a preference domain of its own
// ("com.brevock.scanreceiver", current user, any host), read afresh for every
// scan so that a change made with `defaults write` counts from the next press.
// Every key is optional; docs/scanreceiver.md lists them with their defaults.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <map>
#include <optional>
#include <string>

namespace scanreceiver {

inline constexpr const char* kReceiverDomain = "com.brevock.scanreceiver";
// The Kestrio application's domain, whose "ApplicationList" the panel shows.
inline constexpr const char* kKestrioDomain = "com.brevock.aio.kestrio.2007";

enum class FileFormat { kPng, kPdf };

// The scan area in millimetres from the top-left corner; none: the device's own.
struct ScanArea {
  double widthMm = 0;
  double heightMm = 0;
};

struct Settings {
  std::string device;                                 // "Device": SANE name for panel (USB) requests
  std::map<std::string, std::string> networkDevices;  // "NetworkDevices": address → SANE name
  std::map<long, long> resolutions;                   // "Resolutions": 'rsln' value → dpi
  long defaultResolution = 300;                       // "DefaultResolution": 'rsln' absent, 0 or unlisted
  std::map<std::string, std::string> modeByEvent;     // "ModeByEvent": event ID → "Color" | "Gray" | "Lineart"
  FileFormat fileFormat = FileFormat::kPng;           // "FileFormat": "PNG" | "PDF"
  std::string scanFolder;                             // "ScanFolder": where files go ("" = pictures/Scans)
  std::optional<ScanArea> scanArea;                   // "ScanArea": "A4", "Letter", "WxH" (mm); none = device's
  long queueLimit = 8;                                // "QueueLimit": requests that may wait behind a scan
};

// The defaults, as documented.
Settings DefaultSettings();
// The defaults with whatever the domain holds laid over them. A value of the
// wrong type is left out and named in *problems (one line each), so that a
// typing slip shows in the journal instead of silently doing something else.
Settings LoadSettings(std::string* problems = nullptr);

// The dpi for an 'rsln' value (-1 when the event had none).
long ResolutionFor(const Settings& settings, long rsln);
// The scan mode wanted for an event ID ("Color" for 'z411' by default).
std::string ModeFor(const Settings& settings, OSType eventID);
// "A4", "Letter", "Legal", "210x297" (mm; "device" or "" for none).
std::optional<ScanArea> ParseScanArea(const std::string& text, bool* valid);

// The folder scans go to when "ScanFolder" is not set: the user's pictures
// folder as `xdg-user-dir PICTURES` names it (from
// $XDG_CONFIG_HOME/user-dirs.dirs; the home folder when it is not set there),
// and in it the folder "Scans".
std::string DefaultScanFolder();

}  // namespace scanreceiver
