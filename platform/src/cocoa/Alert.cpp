// NSRunCriticalAlertPanel: a modal GTK 3 window when there is a display,
// the texts on standard error when there is none.
#include <Cocoa/NSApplication.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "cocoa/Format.h"

namespace {

// GTK's own response ids are negative; these stand for the three buttons.
enum : gint {
  kDefaultResponse = 1,
  kAlternateResponse = 2,
  kOtherResponse = 3,
};

bool HaveDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
  static const bool opened = gtk_init_check(nullptr, nullptr) != FALSE;
  return opened;
}

std::string Text(NSString* string) { return string != nullptr ? string->UTF8String() : std::string(); }

NSInteger ShowWindow(const std::string& title, const std::string& message, const std::string& defaultButton,
                     NSString* alternateButton, NSString* otherButton) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The platform puts the default button last (rightmost), the other button first.
  if (otherButton != nullptr) gtk_dialog_add_button(GTK_DIALOG(dialog), otherButton->UTF8String(), kOtherResponse);
  if (alternateButton != nullptr) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), alternateButton->UTF8String(), kAlternateResponse);
  }
  GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), defaultButton.c_str(), kDefaultResponse);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kDefaultResponse);
  gtk_widget_grab_focus(button);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window really go before the caller goes on (and perhaps ends).
  while (gtk_events_pending()) gtk_main_iteration();
  switch (response) {
    case kAlternateResponse:
      return NSAlertAlternateReturn;
    case kOtherResponse:
      return NSAlertOtherReturn;
    // The window closed without a button counts as the default button.
    default:
      return NSAlertDefaultReturn;
  }
}

}  // namespace

NSInteger NSRunCriticalAlertPanel(NSString* title, NSString* msgFormat, NSString* defaultButton,
                                  NSString* alternateButton, NSString* otherButton, ...) {
  va_list arguments;
  va_start(arguments, otherButton);
  std::string message = platform::cocoa::FormatText(msgFormat, arguments);
  va_end(arguments);
  std::string defaultText = defaultButton != nullptr ? Text(defaultButton) : "OK";

  if (HaveDisplay()) return ShowWindow(Text(title), message, defaultText, alternateButton, otherButton);

  std::string text =
      "alert title: " + Text(title) + "\nalert message: " + message + "\nalert default button: " + defaultText + "\n";
  if (alternateButton != nullptr) text += "alert alternate button: " + Text(alternateButton) + "\n";
  if (otherButton != nullptr) text += "alert other button: " + Text(otherButton) + "\n";
  std::fflush(stderr);
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  return NSAlertDefaultReturn;
}
