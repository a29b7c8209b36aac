#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace forkgate_test {

// The code of a run that may not make a mount namespace (no CAP_SYS_ADMIN).
inline constexpr int kNoMountPrivilege = 77;

// What a run in its own mount namespace sends back, one chunk at a time.
class Reporter {
 public:
  explicit Reporter(std::vector<std::string>& chunks) : chunks_(chunks) {}
  void report(std::string chunk) const { chunks_.push_back(std::move(chunk)); }

 private:
  std::vector<std::string>& chunks_;
};

struct MountNamespaceOutcome {
  int code = -1;  // 0, or the code of the step that failed
  std::vector<std::string> chunks;
};

// Runs `body` on a thread of its own that has a mount namespace of its own, whose mounts
// propagate nowhere, and a descriptor table of its own, so that what it does to standard error
// stays there; `mountAll` makes the thread's mounts there first. Each gives 0, or the code that
// says which step failed. The threads the body starts share its namespace and its descriptors;
// nothing it mounts outlives it or reaches the machine. A thread, not a forked child: the child of
// a process with threads may find a lock held forever by a thread it did not copy (the
// allocator's, stdio's, a logger's), and then never ends.
inline MountNamespaceOutcome runInOwnMountNamespace(
    const std::function<int()>& mountAll, const std::function<int(const Reporter&)>& body) {
  MountNamespaceOutcome outcome;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS | CLONE_FILES) != 0) {
      outcome.code = errno == EPERM ? kNoMountPrivilege : 1;
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      outcome.code = 2;
    } else if (const int failed = mountAll(); failed != 0) {
      outcome.code = failed;
    } else {
      outcome.code = body(Reporter(outcome.chunks));
    }
  }).join();
  return outcome;
}

}  // namespace forkgate_test
