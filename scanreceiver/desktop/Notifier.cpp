// Desktop notifications through org.freedesktop.Notifications, reached with
// GDBus on a connection of this object's own.
//
// Nothing here may hold up a scan for long: the connection is made with a
// deadline and every call has one, and a service that let one of them run out
// is left alone for a while, so that a scan's progress notices do not each
// wait for it again. A bus that went away is connected to again on the next
// notice, so a desktop session that restarts its bus gets notices again.
#include "desktop/Notifier.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "base/Diagnostics.h"
#include "base/Owner.h"

namespace scanreceiver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The name a notification server shows as the sender: the application whose
// place the receiver takes.
constexpr const char* kAppName = "Brevock Kestrio";
// A themed icon from the freedesktop icon naming scheme, for servers that show
// the application's icon beside (or instead of) the image.
constexpr const char* kAppIcon = "scanner";

// One notice may take this long at most, connecting included. A server that
// is started by the bus on first use (D-Bus activation) answers well within it.
constexpr auto kNoticeBudget = std::chrono::milliseconds(2500);
// After the bus or the service let a notice run out of time, notices are
// dropped at once for this long rather than each waiting in vain.
constexpr auto kQuietAfterTimeout = std::chrono::seconds(30);

// The "urgency" hint's values in the freedesktop Notifications interface.
constexpr guchar kUrgencyNormal = 1;
constexpr guchar kUrgencyCritical = 2;
// expire_timeout values: the server's default, and "until closed".
constexpr gint32 kExpireDefault = -1;
constexpr gint32 kExpireNever = 0;

// Owners of what GLib hands over, each given back with its own release call.
template <typename T>
using GObjectPtr = platform::UniquePtr<T, g_object_unref>;
using ErrorPtr = platform::UniquePtr<GError, g_error_free>;
using VariantPtr = platform::UniquePtr<GVariant, g_variant_unref>;
using ContextPtr = platform::UniquePtr<GMainContext, g_main_context_unref>;

int RemainingMilliseconds(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, kNoticeBudget.count()));
}

bool IsTimeout(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT); }

// The session bus's address as the desktop session gives it: the variable, or
// the per-user bus socket of systemd's user session. Unlike GIO's own lookup,
// this never starts a bus of its own (X11 autolaunch): a bus that nothing
// listens on would show no notices anyway.
std::string SessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return address;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::string();
  std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::string();
  char* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// What the asynchronous connect hands back. Shared with the callback, so that
// a connect abandoned at its deadline finds its state still there when it
// completes later.
struct ConnectState {
  GObjectPtr<GDBusConnection> connection;
  ErrorPtr error;
  bool done = false;
};

void OnConnected(GObject*, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<std::shared_ptr<ConnectState>*>(data);
  GError* error = nullptr;
  (*state)->connection.Reset(g_dbus_connection_new_for_address_finish(result, &error));
  (*state)->error.Reset(error);
  (*state)->done = true;
  delete state;
}

}  // namespace

struct Notifier::Impl {
  // The connect's callbacks are dispatched here, and only while a connect is
  // waited for, so that nothing of the receiver's own runs inside.
  ContextPtr context{g_main_context_new()};
  GObjectPtr<GDBusConnection> connection;
  // Whether the service reads the body as markup, asked once per connection
  // (and again while it could not be asked: the service may start later).
  bool capabilitiesKnown = false;
  bool bodyMarkup = false;
  Clock::time_point quietUntil{};
  // The last reason for dropping notices, told once until notices work again.
  std::string lastFailure;

  ~Impl() {
    connection.Reset();
    // Lets a connect that was abandoned at its deadline finish, so that its
    // connection is released.
    while (g_main_context_iteration(context.get(), FALSE)) {}
  }

  void Failed(const std::string& reason) {
    if (reason == lastFailure) return;
    lastFailure = reason;
    platform::Diagnose(kPlatformPriorityNotice, "desktop notifications are not shown: " + reason);
  }

  // Connects to the session bus, or says why not. timedOut is set when the bus
  // did not answer in time.
  bool Connect(Clock::time_point deadline, bool* timedOut) {
    std::string address = SessionBusAddress();
    if (address.empty()) {
      Failed("there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
      return false;
    }
    auto state = std::make_shared<ConnectState>();
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());
    g_main_context_push_thread_default(context.get());
    g_dbus_connection_new_for_address(address.c_str(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, cancellable.get(), OnConnected,
                                      new std::shared_ptr<ConnectState>(state));
    // The connect's steps (socket, authentication, Hello) all give up when
    // cancelled; the extra second is for that to come back.
    bool cancelled = false;
    Clock::time_point giveUp = deadline + std::chrono::seconds(1);
    while (!state->done && Clock::now() < giveUp) {
      if (!cancelled && Clock::now() >= deadline) {
        g_cancellable_cancel(cancellable.get());
        cancelled = true;
      }
      GSource* tick = g_timeout_source_new(50);
      g_source_set_callback(
          tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context.get());
      g_main_context_iteration(context.get(), TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    g_main_context_pop_thread_default(context.get());

    if (!state->done || cancelled) {
      *timedOut = true;
      Failed("the session bus did not answer in time");
      return false;
    }
    if (state->connection == nullptr) {
      Failed(std::string("cannot connect to the session bus: ") +
             (state->error ? state->error.get()->message : "unknown error"));
      return false;
    }
    // The bus going away must never end the receiver.
    g_dbus_connection_set_exit_on_close(state->connection.get(), FALSE);
    connection = std::move(state->connection);
    capabilitiesKnown = false;
    bodyMarkup = false;
    return true;
  }

  // Calls a method of the service within the deadline.
  VariantPtr Call(const char* method, GVariant* parameters, const GVariantType* replyType, Clock::time_point deadline,
                  bool* timedOut) {
    GError* rawError = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection.get(), kService, kObjectPath, kInterface, method, parameters, replyType,
                                    G_DBUS_CALL_FLAGS_NONE, RemainingMilliseconds(deadline), nullptr, &rawError);
    if (reply != nullptr) return VariantPtr(reply);
    ErrorPtr error(rawError);
    if (IsTimeout(error.get())) {
      *timedOut = true;
      Failed("the notification service did not answer in time");
    } else if (g_dbus_connection_is_closed(connection.get())) {
      Failed("the session bus went away");
    } else {
      Failed(std::string("no notification service answered: ") + (error ? error.get()->message : "unknown error"));
    }
    return VariantPtr();
  }

  // Asks the service what it can do, once per connection.
  bool ReadCapabilities(Clock::time_point deadline, bool* timedOut) {
    VariantPtr reply = Call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), deadline, timedOut);
    if (!reply) return false;
    GVariantIter* iterator = nullptr;
    g_variant_get(reply.get(), "(as)", &iterator);
    const gchar* capability = nullptr;
    while (g_variant_iter_loop(iterator, "&s", &capability)) {
      if (g_strcmp0(capability, "body-markup") == 0) bodyMarkup = true;
    }
    g_variant_iter_free(iterator);
    capabilitiesKnown = true;
    return true;
  }

  GVariant* NotifyParameters(const Notification& notification, uint32_t replacesId) const {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency",
                          g_variant_new_byte(notification.critical ? kUrgencyCritical : kUrgencyNormal));
    if (notification.progressPercent >= 0) {
      g_variant_builder_add(&hints, "{sv}", "value",
                            g_variant_new_int32(std::clamp(notification.progressPercent, 0, 100)));
    }
    if (!notification.imagePath.empty()) {
      // A file URI, the form the freedesktop interface gives for "image-path"; the
      // servers of the common desktops (GNOME Shell, Plasma, Xfce, dunst,
      // mako) all load it, and the thumbnail needs no decoding here.
      gchar* uri = g_filename_to_uri(notification.imagePath.c_str(), nullptr, nullptr);
      if (uri != nullptr) {
        g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(uri));
        g_free(uri);
      }
    }
    // A server that reads the body as markup would take "<" or "&" in a
    // path or a reason for a tag or an entity.
    gchar* body =
        bodyMarkup ? g_markup_escape_text(notification.body.c_str(), -1) : g_strdup(notification.body.c_str());
    // The progress notice stays until the result replaces it.
    gint32 expire = notification.progressPercent >= 0 ? kExpireNever : kExpireDefault;
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", kAppName, replacesId, kAppIcon,
                                         notification.summary.c_str(), body, nullptr, &hints, expire);
    g_free(body);
    return parameters;
  }

  uint32_t Notify(const Notification& notification, uint32_t replacesId) {
    Clock::time_point now = Clock::now();
    if (now < quietUntil) return 0;
    Clock::time_point deadline = now + kNoticeBudget;
    bool timedOut = false;
    uint32_t id = Attempt(notification, replacesId, deadline, &timedOut);
    if (timedOut) quietUntil = Clock::now() + kQuietAfterTimeout;
    if (id != 0) lastFailure.clear();
    return id;
  }

  uint32_t Attempt(const Notification& notification, uint32_t replacesId, Clock::time_point deadline, bool* timedOut) {
    if (connection && g_dbus_connection_is_closed(connection.get())) connection.Reset();
    if (!connection && !Connect(deadline, timedOut)) return 0;
    if (!capabilitiesKnown && !ReadCapabilities(deadline, timedOut)) {
      if (g_dbus_connection_is_closed(connection.get())) connection.Reset();
      return 0;
    }
    VariantPtr reply =
        Call("Notify", NotifyParameters(notification, replacesId), G_VARIANT_TYPE("(u)"), deadline, timedOut);
    if (!reply) {
      // A bus that went away during the call is connected to again next time.
      if (g_dbus_connection_is_closed(connection.get())) connection.Reset();
      return 0;
    }
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    return id;
  }
};

Notifier::Notifier() : impl(std::make_unique<Impl>()) {}
Notifier::~Notifier() = default;

uint32_t Notifier::Notify(const Notification& notification, uint32_t replacesId) {
  return impl->Notify(notification, replacesId);
}

}  // namespace scanreceiver
