// The Wayland clipboard, through wl-copy (Debian's wl-clipboard). A Wayland
// client can only take the clipboard with the compositor's consent, which
// wl-copy knows how to get on every common compositor (the data-control
// protocols where there are, a short-lived surface where not); it serves the
// data from a process of its own until another client takes the clipboard or
// the compositor goes away.
#pragma once

#include <string>

namespace scanclipboard {

inline constexpr const char* kWlCopy = "/usr/bin/wl-copy";

bool WlCopyInstalled();

// Hands the PNG read from imageFd to wl-copy as image/png: "" once wl-copy
// holds the clipboard, else the reason.
std::string OfferOnWayland(int imageFd);

}  // namespace scanclipboard
