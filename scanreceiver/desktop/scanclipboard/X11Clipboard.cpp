#include "X11Clipboard.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/Owner.h"

namespace scanclipboard {
namespace {

using Clock = std::chrono::steady_clock;

// Small enough that other requestors are served between two chunks of a
// large image, large enough that a scan of tens of megabytes goes in a few
// hundred steps.
constexpr size_t kChunkBytes = size_t{256} * 1024;
// A requestor that takes no chunk for this long is given up.
constexpr auto kTransferIdle = std::chrono::seconds(30);
constexpr const char* kWindowName = "scanclipboard";

}  // namespace

X11Clipboard::~X11Clipboard() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

xcb_atom_t X11Clipboard::Intern(const char* name) {
  platform::MallocPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply.get()->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::string X11Clipboard::Take() {
  const char* display = std::getenv("DISPLAY");
  int screenNumber = 0;
  connection_ = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(connection_)) {
    return std::string("cannot open the X display ") + (display != nullptr ? display : "");
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return "the X display has no screen " + std::to_string(screenNumber);
  const xcb_screen_t* screen = screens.data;

  clipboard_ = Intern("CLIPBOARD");
  targets_ = Intern("TARGETS");
  timestamp_ = Intern("TIMESTAMP");
  incr_ = Intern("INCR");
  imagePng_ = Intern("image/png");
  wmPid_ = Intern("_NET_WM_PID");
  if (clipboard_ == XCB_ATOM_NONE || targets_ == XCB_ATOM_NONE || timestamp_ == XCB_ATOM_NONE ||
      incr_ == XCB_ATOM_NONE || imagePng_ == XCB_ATOM_NONE || wmPid_ == XCB_ATOM_NONE) {
    return "the X display did not answer";
  }

  // An unmapped input-only window owns the selection; its name and process id
  // let a user (or xprop) see who serves the clipboard.
  window_ = xcb_generate_id(connection_);
  uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask);
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(std::strlen(kWindowName)), kWindowName);
  uint32_t pid = static_cast<uint32_t>(getpid());
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, wmPid_, XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_flush(connection_);

  // Owners must name the time at which they took the selection, and a
  // property change is how a client learns the server's time.
  while (acquired_ == 0) {
    xcb_generic_event_t* event = xcb_wait_for_event(connection_);
    if (event == nullptr) return "the X display closed the connection";
    if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
      const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (change->window == window_) acquired_ = change->time;
    }
    std::free(event);
  }

  xcb_set_selection_owner(connection_, window_, clipboard_, acquired_);
  platform::MallocPtr<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr));
  if (!owner || owner.get()->owner != window_) {
    return "the X display did not give the clipboard to scanclipboard";
  }
  // The maximum request length is in four-byte units; a property change
  // needs room for its own header.
  size_t maximum = static_cast<size_t>(xcb_get_maximum_request_length(connection_)) * 4;
  chunk_ = std::min(kChunkBytes, maximum > 1024 ? maximum - 1024 : maximum / 2);
  return std::string();
}

void X11Clipboard::Serve() {
  int fd = xcb_get_file_descriptor(connection_);
  while (true) {
    xcb_flush(connection_);
    DropExpiredTransfers();
    if (lost_ && transfers_.empty()) return;
    xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_);
    if (event == nullptr) {
      if (xcb_connection_has_error(connection_)) return;
      pollfd watch{fd, POLLIN, 0};
      poll(&watch, 1, MillisecondsToNextExpiry());
      event = xcb_poll_for_event(connection_);
      if (event == nullptr) {
        // Nothing to read but the connection's end: the display went away.
        if (xcb_connection_has_error(connection_)) return;
        continue;
      }
    }
    switch (event->response_type & 0x7F) {
      case XCB_SELECTION_REQUEST:
        OnSelectionRequest(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
        if (clear->selection == clipboard_ && clear->owner == window_) lost_ = true;
        break;
      }
      case XCB_PROPERTY_NOTIFY:
        OnPropertyNotify(*reinterpret_cast<const xcb_property_notify_event_t*>(event));
        break;
      default:
        // Errors (a requestor's window that went away during a transfer)
        // and other events need nothing: a stalled transfer expires.
        break;
    }
    std::free(event);
  }
}

void X11Clipboard::OnSelectionRequest(const xcb_selection_request_event_t& request) {
  // Clients from before the conventions of today name no property: the
  // target then stands for it.
  xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
  bool ours = request.selection == clipboard_ && request.owner == window_ && !lost_ &&
              (request.time == XCB_CURRENT_TIME || request.time >= acquired_);
  bool answered = false;
  if (ours && request.target == targets_) {
    const xcb_atom_t targets[] = {targets_, timestamp_, imagePng_};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                        std::size(targets), targets);
    answered = true;
  } else if (ours && request.target == timestamp_) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1,
                        &acquired_);
    answered = true;
  } else if (ours && request.target == imagePng_) {
    if (png_.size() <= chunk_) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, imagePng_, 8,
                          static_cast<uint32_t>(png_.size()), png_.data());
    } else {
      // The requestor deletes the INCR property to ask for the first chunk,
      // and each chunk to ask for the next: those deletions are what this
      // process listens for on its window.
      std::erase_if(transfers_, [&](const Transfer& transfer) {
        return transfer.window == request.requestor && transfer.property == property;
      });
      uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(connection_, request.requestor, XCB_CW_EVENT_MASK, &mask);
      // The announced size is a lower bound, which the largest count fits.
      uint32_t size = static_cast<uint32_t>(std::min<size_t>(png_.size(), std::numeric_limits<uint32_t>::max()));
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, incr_, 32, 1, &size);
      transfers_.push_back({request.requestor, property, 0, false, Clock::now() + kTransferIdle});
    }
    answered = true;
  }
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = answered ? property : static_cast<xcb_atom_t>(XCB_NONE);
  xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
}

void X11Clipboard::OnPropertyNotify(const xcb_property_notify_event_t& event) {
  if (event.state != XCB_PROPERTY_DELETE) return;
  for (size_t i = 0; i < transfers_.size(); ++i) {
    Transfer& transfer = transfers_[i];
    if (transfer.window != event.window || transfer.property != event.atom) continue;
    SendNextChunk(transfer);
    if (transfer.finished) EndTransfer(i);
    return;
  }
}

void X11Clipboard::SendNextChunk(Transfer& transfer) {
  size_t count = std::min(chunk_, png_.size() - transfer.offset);
  // The last step is an empty chunk, which tells the requestor the end.
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, transfer.window, transfer.property, imagePng_, 8,
                      static_cast<uint32_t>(count), png_.data() + transfer.offset);
  transfer.offset += count;
  transfer.finished = count == 0;
  transfer.expires = Clock::now() + kTransferIdle;
}

void X11Clipboard::EndTransfer(size_t index) {
  xcb_window_t window = transfers_[index].window;
  transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(index));
  bool windowStillUsed = std::any_of(transfers_.begin(), transfers_.end(),
                                     [&](const Transfer& transfer) { return transfer.window == window; });
  if (!windowStillUsed) {
    uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
  }
}

void X11Clipboard::DropExpiredTransfers() {
  Clock::time_point now = Clock::now();
  for (size_t i = transfers_.size(); i-- > 0;) {
    if (transfers_[i].expires <= now) EndTransfer(i);
  }
}

int X11Clipboard::MillisecondsToNextExpiry() const {
  if (transfers_.empty()) return -1;
  Clock::time_point next = transfers_.front().expires;
  for (const Transfer& transfer : transfers_) next = std::min(next, transfer.expires);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

}  // namespace scanclipboard
