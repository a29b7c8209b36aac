/*
 * Points file descriptor 2 at an in-memory file while the object lives and restores the saved
 * descriptor afterwards, so output written straight to the descriptor is caught as well as
 * stdio's.
 */
#pragma once

#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace forkgate_test {

// What the process writes on standard error while the object lives.
class CapturedStandardError {
 public:
  CapturedStandardError() : captured_(::memfd_create("stderr", MFD_CLOEXEC)), saved_(::dup(2)) {
    ::dup2(captured_, 2);
  }
  ~CapturedStandardError() {
    ::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(captured_);
  }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;

  std::string text() const {
    ::fflush(stderr);
    struct stat status {};
    ::fstat(captured_, &status);
    std::string written(static_cast<std::size_t>(status.st_size), '\0');
    // pread leaves the file offset alone; descriptor 2 shares it through dup2, so later writes
    // still append. A failed read gives an empty string.
    written.resize(static_cast<std::size_t>(
        std::max<ssize_t>(0, ::pread(captured_, written.data(), written.size(), 0))));
    return written;
  }

 private:
  int captured_;
  int saved_;
};

}  // namespace forkgate_test
