// The CLIPBOARD selection of an X display, owned by this process for one PNG.
// It answers TARGETS, TIMESTAMP and image/png; an image larger than one chunk
// goes to each requestor in INCR steps, so that a scan of many megabytes
// neither needs one huge request nor blocks other requestors meanwhile.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace scanclipboard {

class X11Clipboard {
 public:
  // png must outlive the object.
  explicit X11Clipboard(std::span<const uint8_t> png) : png_(png) {}
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // Connects to the display that DISPLAY names and takes the clipboard:
  // "" once this process owns it, else the reason.
  std::string Take();

  // Serves requests until another client takes the clipboard (and the
  // transfers under way have ended) or the display goes away.
  void Serve();

 private:
  // One INCR transfer under way: the requestor's window and property, how
  // much it has been sent, and when it is given up for a requestor that
  // stopped taking chunks (its window gone, say).
  struct Transfer {
    xcb_window_t window;
    xcb_atom_t property;
    size_t offset;
    bool finished;  // the closing empty chunk has been written
    std::chrono::steady_clock::time_point expires;
  };

  xcb_atom_t Intern(const char* name);
  void OnSelectionRequest(const xcb_selection_request_event_t& request);
  void OnPropertyNotify(const xcb_property_notify_event_t& event);
  void SendNextChunk(Transfer& transfer);
  void EndTransfer(size_t index);
  void DropExpiredTransfers();
  int MillisecondsToNextExpiry() const;

  std::span<const uint8_t> png_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_timestamp_t acquired_ = 0;
  size_t chunk_ = 0;
  bool lost_ = false;
  xcb_atom_t clipboard_ = 0;
  xcb_atom_t targets_ = 0;
  xcb_atom_t timestamp_ = 0;
  xcb_atom_t incr_ = 0;
  xcb_atom_t imagePng_ = 0;
  xcb_atom_t wmPid_ = 0;
  std::vector<Transfer> transfers_;
};

}  // namespace scanclipboard
