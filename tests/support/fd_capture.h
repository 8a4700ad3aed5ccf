// FdCapture redirects a file descriptor (standard output or standard error)
// into a temporary file for the life of a scope, so a test can read what
// was written to it. Stdio buffers are flushed on both edges.
// Thread safety: none; use it while no other thread writes to the
// descriptor.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace tarvo_test {

class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    fflush(nullptr);
    char path[] = "/tmp/tarvo-fd-capture-XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0) return;
    unlink(path);
    saved_ = dup(fd_);
    if (saved_ < 0 || dup2(file_, fd_) < 0) Restore();
  }
  ~FdCapture() {
    Restore();
    if (file_ >= 0) close(file_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // False when the redirection could not be set up.
  bool ok() const { return file_ >= 0 && saved_ >= 0; }

  // Ends the redirection and answers everything written meanwhile.
  std::string Finish() {
    Restore();
    std::string out;
    if (file_ < 0) return out;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

  const int fd_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace tarvo_test
