/* Where the per-user runtime directory is, and when it may be used: the one
 * rule that every program, tool and stand-in follows, so that they all meet
 * in the same place. Header only and usable from C, for code that cannot link
 * the layer (the scanner library stand-in runs inside the daemon's process).
 *
 * The directory is $PLATFORM_RUNTIME_DIR; else $XDG_RUNTIME_DIR/platform;
 * else $HOME/.cache/platform/<host> (without HOME, the home that the password
 * database gives). The last is a folder inside the user's own home, which no
 * other user can create first, as anyone can create a fixed name in /tmp; the
 * host name (up to its first dot) keeps apart machines that share a home over
 * the network, whose sockets and locks must not meet.
 *
 * It may be used only when it is a directory (not a symbolic link) owned by
 * the user and open to nobody else (mode 0700): anyone who could enter it
 * could plant or reach the sockets in it. Its path must also leave room for
 * the longest socket name the layer makes in it, as a socket address holds
 * at most 107 bytes. */
#ifndef PLATFORM_RUNTIME_DIRECTORY_H
#define PLATFORM_RUNTIME_DIRECTORY_H

#include <pwd.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The longest name the layer gives a socket inside the directory, with the
 * slash before it: "/processes/<pid>-<serial>.sock" with a pid of 7 digits and
 * a serial of 10. */
#define PLATFORM_RUNTIME_LONGEST_SOCKET_NAME 34
/* The longest usable directory path: a socket address holds 107 bytes and a
 * terminating NUL. */
#define PLATFORM_RUNTIME_DIRECTORY_MAX_LENGTH (107 - PLATFORM_RUNTIME_LONGEST_SOCKET_NAME)

enum PlatformRuntimeDirectoryState {
  kPlatformRuntimeDirectoryUsable = 0,
  kPlatformRuntimeDirectoryMissing,      /* lstat failed; errno says why */
  kPlatformRuntimeDirectorySymbolicLink, /* a link, even one to a good directory */
  kPlatformRuntimeDirectoryNotDirectory,
  kPlatformRuntimeDirectoryNotOwned,     /* another user's */
  kPlatformRuntimeDirectoryOpenToOthers, /* a mode other than 0700 */
  kPlatformRuntimeDirectoryTooLong       /* no room for the socket names */
};

/* Writes the directory's path (without trailing slashes) into buffer. Returns
 * 0, or -1 when the buffer is too small or there is no home to put it in. */
static inline int PlatformRuntimeDirectoryPath(char* buffer, size_t size) {
  const char* runtime = getenv("PLATFORM_RUNTIME_DIR");
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  int written;
  size_t length;
  if (runtime != NULL && runtime[0] != '\0') {
    written = snprintf(buffer, size, "%s", runtime);
  } else if (xdg != NULL && xdg[0] != '\0') {
    written = snprintf(buffer, size, "%s/platform", xdg);
  } else {
    const char* home = getenv("HOME");
    char entryBuffer[4096];
    char host[256];
    struct passwd entry;
    struct passwd* found = NULL;
    char* c;
    if (home == NULL || home[0] == '\0') {
      if (getpwuid_r(getuid(), &entry, entryBuffer, sizeof entryBuffer, &found) != 0 || found == NULL) return -1;
      home = found->pw_dir;
    }
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    host[sizeof host - 1] = '\0';
    for (c = host; *c != '\0'; ++c) {
      if (*c == '.') {
        *c = '\0';
        break;
      }
      if (*c == '/') *c = '_';
    }
    written = snprintf(buffer, size, "%s", home);
    if (written <= 0 || (size_t)written >= size) return -1;
    length = (size_t)written;
    while (length > 0 && buffer[length - 1] == '/') --length;
    written = snprintf(buffer + length, size - length, "/.cache/platform/%s", host[0] != '\0' ? host : "localhost");
    if (written <= 0 || (size_t)written >= size - length) return -1;
    written += (int)length;
  }
  if (written <= 0 || (size_t)written >= size) return -1;
  length = (size_t)written;
  while (length > 1 && buffer[length - 1] == '/') buffer[--length] = '\0';
  return 0;
}

/* Whether the directory at path may be used; info (may be null) receives what
 * lstat found. */
static inline enum PlatformRuntimeDirectoryState PlatformCheckRuntimeDirectory(const char* path, struct stat* info) {
  struct stat found;
  if (info == NULL) info = &found;
  if (lstat(path, info) != 0) return kPlatformRuntimeDirectoryMissing;
  if (S_ISLNK(info->st_mode)) return kPlatformRuntimeDirectorySymbolicLink;
  if (!S_ISDIR(info->st_mode)) return kPlatformRuntimeDirectoryNotDirectory;
  if (info->st_uid != getuid()) return kPlatformRuntimeDirectoryNotOwned;
  if ((info->st_mode & 0777) != 0700) return kPlatformRuntimeDirectoryOpenToOthers;
  if (strlen(path) > PLATFORM_RUNTIME_DIRECTORY_MAX_LENGTH) return kPlatformRuntimeDirectoryTooLong;
  return kPlatformRuntimeDirectoryUsable;
}

#endif /* PLATFORM_RUNTIME_DIRECTORY_H */
