/*
 * Blocks SIGPIPE for a scope and restores the thread's earlier mask, so construction and
 * destruction must happen on the same thread.
 */
#include "dispatch/BrokenPipeHeldBack.h"

#include <pthread.h>

#include <ctime>

namespace linuxhost {

BrokenPipeHeldBack::BrokenPipeHeldBack() {
  sigemptyset(&brokenPipe_);
  sigaddset(&brokenPipe_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &brokenPipe_, &previous_);
}

BrokenPipeHeldBack::~BrokenPipeHeldBack() {
  // A zero timeout makes sigtimedwait poll, so nothing pending ends the loop at once.
  const timespec now{0, 0};
  while (::sigtimedwait(&brokenPipe_, nullptr, &now) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace linuxhost
