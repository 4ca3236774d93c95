// Failures that the platform's calls cannot report through their results (a
// damaged preference file moved aside, a preference domain that could not be
// written, an unusable runtime directory …) are handed to one handler that the
// program installs. The layer itself never prints them: a program's main
// decides what a user sees, and where.
#pragma once

// Priorities as syslog(3) and the journal number them.
enum : int {
  kPlatformPriorityError = 3,
  kPlatformPriorityWarning = 4,
  kPlatformPriorityNotice = 5,
  kPlatformPriorityInfo = 6,
};

// message is one line without a line feed, valid only during the call. The
// handler may be called from any thread, but never from signal context.
typedef void (*PlatformDiagnosticHandler)(int priority, const char* message, void* context);

// Installs the handler (null: diagnostics are dropped, the default).
void PlatformSetDiagnosticHandler(PlatformDiagnosticHandler handler, void* context);

// A ready-made handler: writes "<N>message\n" to standard error in one write,
// the form in which the journal reads a line's priority.
void PlatformWriteDiagnosticToStderr(int priority, const char* message, void* context);
