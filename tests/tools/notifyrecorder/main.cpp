// notifyrecorder: a notification service for tests. It owns
// org.freedesktop.Notifications on the session bus, answers as a notification
// server does, and appends each call to a log as one JSON line:
//   {"method":"Notify","app":…,"replaces":N,"icon":…,"summary":…,"body":…,
//    "actions":[…],"hints":{…},"timeout":N,"id":N}
// Hints keep their names; numbers and booleans are JSON values, strings are
// strings, and any other value is its GVariant text.
//
//   notifyrecorder LOG [--capabilities=a,b,…] [--no-reply]
// The bus is the one DBUS_SESSION_BUS_ADDRESS names. "ready" on standard
// output says the name is owned. --no-reply records Notify calls but never
// answers them, as a hung server would. It ends on SIGTERM or SIGINT, and
// when the bus goes away.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "JsonText.h"

namespace {

// GDBus checks incoming calls against this description and refuses unknown methods and wrong
// argument types itself. OnMethodCall relies on that: its format strings must match the signatures
// here, and its last branch stands for the one method left over.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// The state that the callbacks share through their data pointer. It lives on main's stack, which
// outlasts the loop that runs them.
struct Recorder {
  std::string logPath;
  std::vector<std::string> capabilities{"body", "body-markup", "icon-static"};
  bool reply = true;
  // The highest id given out so far. Ids start at 1, because a "replaces" of 0 means a new
  // notification.
  guint32 lastId = 0;
  GMainLoop* loop = nullptr;
  // Calls left unanswered in --no-reply mode, held so that no error reply
  // goes out for them either.
  std::vector<GDBusMethodInvocation*> unanswered;
};

using tools::JsonString;

// Tries the basic types in turn; variants must match a type exactly, so each integer width needs
// its own getter. A byte goes through to_string as a number: 2 becomes 2, not a control character.
std::string JsonValue(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE)) return std::to_string(g_variant_get_byte(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(value) ? "true" : "false";
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT16)) return std::to_string(g_variant_get_int16(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT16)) return std::to_string(g_variant_get_uint16(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return std::to_string(g_variant_get_int32(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::to_string(g_variant_get_uint32(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) return std::to_string(g_variant_get_int64(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) return std::to_string(g_variant_get_uint64(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return JsonString(g_variant_get_string(value, nullptr));
  // TRUE keeps type annotations in the text, so an array of unsigned numbers reads [uint32 1, 2]
  // and differs from one of signed numbers.
  gchar* text = g_variant_print(value, TRUE);
  std::string json = JsonString(text);
  g_free(text);
  return json;
}

// Opens and closes the log for each line, so that a test can read a line as soon as the call
// returns. If the log cannot be opened the line is dropped and the caller still gets its answer.
void AppendLine(const Recorder& recorder, const std::string& line) {
  FILE* log = std::fopen(recorder.logPath.c_str(), "a");
  if (log == nullptr) return;
  std::fputs((line + "\n").c_str(), log);
  std::fclose(log);
}

std::string NotifyLine(GVariant* parameters, guint32 id) {
  const gchar* app = nullptr;
  guint32 replaces = 0;
  const gchar* icon = nullptr;
  const gchar* summary = nullptr;
  const gchar* body = nullptr;
  GVariantIter* actions = nullptr;
  GVariant* hints = nullptr;
  gint32 timeout = 0;
  // The & formats borrow strings from parameters, which must outlive their use here. The actions
  // iterator and the hints variant are new references that this function releases itself.
  g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                &timeout);
  std::string line = "{\"method\":\"Notify\",\"app\":" + JsonString(app) + ",\"replaces\":" + std::to_string(replaces) +
                     ",\"icon\":" + JsonString(icon) + ",\"summary\":" + JsonString(summary) +
                     ",\"body\":" + JsonString(body) + ",\"actions\":[";
  const gchar* action = nullptr;
  bool first = true;
  while (g_variant_iter_loop(actions, "&s", &action)) {
    line += (first ? "" : ",") + JsonString(action);
    first = false;
  }
  g_variant_iter_free(actions);
  line += "],\"hints\":{";
  // Sorted by name, so that a line reads the same whatever order they came in.
  std::vector<std::pair<std::string, std::string>> entries;
  GVariantIter iterator;
  g_variant_iter_init(&iterator, hints);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_loop(&iterator, "{&sv}", &key, &value)) entries.emplace_back(key, JsonValue(value));
  // The loop above frees each value as it moves on, and the keys point into hints. By now entries
  // holds copies of both, so hints can go.
  g_variant_unref(hints);
  std::sort(entries.begin(), entries.end());
  first = true;
  // The values are JSON already; quoting them again would turn numbers into strings. Only the name
  // still needs it.
  for (const auto& [name, json] : entries) {
    line += (first ? "" : ",") + JsonString(name) + ":" + json;
    first = false;
  }
  line += "},\"timeout\":" + std::to_string(timeout) + ",\"id\":" + std::to_string(id) + "}";
  return line;
}

// Runs from the main loop, one call at a time, so the recorder needs no lock. Answering uses up
// the invocation, so each path either answers it once or stores it. For Notify with lastId at 3, a
// "replaces" of 2 gives id 2 again, while 0 or the unknown 9 gives the new id 4.
void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                  GDBusMethodInvocation* invocation, gpointer data) {
  auto* recorder = static_cast<Recorder*>(data);
  if (std::strcmp(method, "Notify") == 0) {
    guint32 replaces = 0;
    g_variant_get_child(parameters, 1, "u", &replaces);
    // As servers do: a replaced notification keeps its id.
    guint32 id = replaces != 0 && replaces <= recorder->lastId ? replaces : ++recorder->lastId;
    // Logged before the answer goes out, so a client that has its reply finds its line in the log.
    // An unanswered call is logged with id 0, since its caller never learns one, though the
    // counter may have moved on.
    AppendLine(*recorder, NotifyLine(parameters, recorder->reply ? id : 0));
    if (!recorder->reply) {
      recorder->unanswered.push_back(invocation);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (std::strcmp(method, "CloseNotification") == 0) {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    AppendLine(*recorder, "{\"method\":\"CloseNotification\",\"id\":" + std::to_string(id) + "}");
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (std::strcmp(method, "GetCapabilities") == 0) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const std::string& capability : recorder->capabilities) g_variant_builder_add(&list, "s", capability.c_str());
    // Building the tuple consumes the builder, so there is nothing to clear afterwards.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
  } else {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "notifyrecorder", "Brevock tests", "1.0", "1.2"));
  }
}

// Only makes g_main_loop_run return; the cleanup is left to main. GLib calls this from the loop
// and not inside the signal handler, so ordinary functions are allowed here.
gboolean Quit(gpointer data) {
  g_main_loop_quit(static_cast<Recorder*>(data)->loop);
  return G_SOURCE_REMOVE;
}

void OnClosed(GDBusConnection*, gboolean, GError*, gpointer data) { Quit(data); }

// Drops empty parts: "a,,b," gives a and b, and an empty text gives an empty list, so
// "--capabilities=" makes a server that has none. The loop also runs with start at the end of the
// text, where it adds nothing and stops.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Returns 2 for wrong usage, 1 when the bus or the name cannot be had, and 0 after a signal or the
// loss of the bus.
int main(int argc, char** argv) {
  Recorder recorder;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument.rfind("--capabilities=", 0) == 0) {
      recorder.capabilities = SplitCommas(argument.substr(std::strlen("--capabilities=")));
    } else if (argument == "--no-reply") {
      recorder.reply = false;
    } else if (recorder.logPath.empty() && argument[0] != '-') {
      recorder.logPath = argument;
    } else {
      // An unknown option or a second path empties logPath, which the check below turns into the
      // usage message.
      recorder.logPath.clear();
      break;
    }
  }
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (recorder.logPath.empty() || address == nullptr) {
    std::fputs("usage: DBUS_SESSION_BUS_ADDRESS=… notifyrecorder LOG [--capabilities=a,b,…] [--no-reply]\n", stderr);
    return 2;
  }

  GError* error = nullptr;
  // A connection by address does nothing bus-specific by itself: the flags make it authenticate as
  // a client and say Hello to the bus, without which it could not own a name.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::fprintf(stderr, "notifyrecorder: cannot connect to the bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  // Losing the bus is to end in OnClosed and a normal return, not in GDBus terminating the
  // process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  const GDBusInterfaceVTable vtable = {OnMethodCall, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so whoever finds the name owned also
  // finds the object. Calls that arrive before the loop runs wait for it.
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                    &recorder, nullptr, nullptr);
  // Without queueing, a name that another service holds is refused at once; queued, this process
  // would wait behind that service.
  GVariant* owned = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // Stays 0 when the call itself fails, so one test covers both failures. Only a failed call sets
  // error; a name already taken leaves it null, and the message then ends without a reason.
  guint32 result = 0;
  if (owned != nullptr) {
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
  }
  if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
    std::fprintf(stderr, "notifyrecorder: cannot own org.freedesktop.Notifications%s%s\n", error ? ": " : "",
                 error ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return 1;
  }

  // Must exist before the handlers below are connected, since Quit uses it.
  recorder.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(connection, "closed", G_CALLBACK(OnClosed), &recorder);
  g_unix_signal_add(SIGTERM, Quit, &recorder);
  g_unix_signal_add(SIGINT, Quit, &recorder);
  // Said last, when calls and signals are both provided for. Standard output is buffered when it
  // is a pipe, so without the flush a waiting test would not see the line.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  g_main_loop_run(recorder.loop);

  // Answered invocations gave up their reference with the reply; these still hold theirs.
  for (GDBusMethodInvocation* invocation : recorder.unanswered) g_object_unref(invocation);
  g_main_loop_unref(recorder.loop);
  g_dbus_node_info_unref(node);
  g_object_unref(connection);
  return 0;
}
