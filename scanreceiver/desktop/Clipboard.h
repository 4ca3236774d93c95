// The desktop clipboard: a scan offered as image/png, on X11 and on Wayland.
// The clipboard is served by a detached process of its own, so that the
// receiver's run loop is never held up by clipboard requests, and that process
// ends as soon as another program takes the clipboard.
#pragma once

#include <string>

namespace scanreceiver {

// Offers the PNG file's bytes on the clipboard as image/png (the file is read
// before this returns, so the caller may remove it). Returns "" when the
// clipboard is being served, else one line saying why not (no display, the
// display refused the selection, the file could not be read …).
std::string OfferPngOnClipboard(const std::string& pngPath);

}  // namespace scanreceiver
