// NSLog: standard error with a time stamp, and the system log.
#include <Cocoa/NSString.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "cocoa/Format.h"

void NSLog(NSString* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = platform::cocoa::FormatText(format, arguments);
  va_end(arguments);

  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so that the fraction belongs to the second
  // printed before it.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const char* program = program_invocation_short_name;

  // Pads the milliseconds to three digits: 7 gives ".007" and 42 gives ".042".
  std::string line = std::string(stamp) + "." + (millis < 100 ? (millis < 10 ? "00" : "0") : "") +
                     std::to_string(millis) + " " + program + "[" + std::to_string(getpid()) + "] " + text;
  // A message that already ends in a newline doesn't get a second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write, so that lines of several processes sharing the stream stay whole.
  std::fflush(stderr);
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;

  openlog(program, LOG_PID, LOG_USER);
  // The text is passed as an argument, not as the format, so a '%' in the message isn't read as a
  // conversion.
  syslog(LOG_NOTICE, "%s", text.c_str());
}
