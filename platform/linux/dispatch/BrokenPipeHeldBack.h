#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace linuxhost {

// Writing to a pipe or socket whose reader is gone must not take this process down with
// SIGPIPE: the signal is held back on this thread while the writes go out, and one raised
// meanwhile is taken off the thread before the mask is put back.
class BrokenPipeHeldBack {
 public:
  BrokenPipeHeldBack() {
    sigemptyset(&brokenPipe_);
    sigaddset(&brokenPipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &brokenPipe_, &previous_);
  }
  ~BrokenPipeHeldBack() {
    const timespec now{0, 0};
    while (::sigtimedwait(&brokenPipe_, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  BrokenPipeHeldBack(const BrokenPipeHeldBack&) = delete;
  BrokenPipeHeldBack& operator=(const BrokenPipeHeldBack&) = delete;

 private:
  sigset_t brokenPipe_;
  sigset_t previous_;
};

}  // namespace linuxhost
