#pragma once

#include <signal.h>

namespace linuxhost {

// A write to a pipe or socket whose reader is gone must not take this process down with SIGPIPE,
// also where the call cannot be told MSG_NOSIGNAL (splice, write on a pipe): while an object of
// this class lives, the signal is held back on the thread that made it, and one raised meanwhile
// is taken off the thread before the mask is put back. The write itself reports EPIPE.
class BrokenPipeHeldBack {
 public:
  BrokenPipeHeldBack();
  ~BrokenPipeHeldBack();
  BrokenPipeHeldBack(const BrokenPipeHeldBack&) = delete;
  BrokenPipeHeldBack& operator=(const BrokenPipeHeldBack&) = delete;

 private:
  sigset_t brokenPipe_;
  sigset_t previous_;
};

}  // namespace linuxhost
