/*
 * Redirects the standard error descriptor to a temporary file, then restores it on the first read
 * or at destruction. Working on the descriptor also catches output that bypasses stdio. The text
 * is kept, so later reads return the same string.
 */
#include "CocoaTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace cocoa_test {

StderrCapture::StderrCapture() {
  char path[] = "/tmp/cocoa-stderr-XXXXXX";
  int fd = mkstemp(path);
  path_ = path;
  // Pushes out text buffered earlier, so it does not end up in the capture.
  std::fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
  Text();
  unlink(path_.c_str());
}

std::string StderrCapture::Text() {
  // A saved_ of -1 marks the capture as finished, so the descriptor is restored only once.
  if (saved_ >= 0) {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    std::ifstream in(path_);
    std::stringstream content;
    content << in.rdbuf();
    text_ = content.str();
  }
  return text_;
}

}  // namespace cocoa_test
