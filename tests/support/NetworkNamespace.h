#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace forkgate_test {

// Runs a command line with its output discarded; true when it exited with 0.
inline bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Moves the calling thread into the named namespace (`ip netns`): the sockets it opens and the
// threads and children it starts from then on belong to it. A name is one folder entry, never a
// path that leads out of /run/netns.
inline bool enterNetworkNamespace(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// A network namespace of the test's own (`ip netns`), removed with the object, and everything in
// it with it: links, routes, rules.
class NetworkNamespace {
 public:
  // A namespace with a name no other test process uses; null where the machine does not let
  // the test create one (no root, no iproute2).
  static std::unique_ptr<NetworkNamespace> create(const std::string& tag) {
    static std::atomic<int> counter{0};
    const std::string name =
        "fg-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (::geteuid() != 0 || !shell("ip netns add " + name)) return nullptr;
    return std::unique_ptr<NetworkNamespace>(new NetworkNamespace(name));
  }
  ~NetworkNamespace() { shell("ip netns del " + name_); }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs an `ip` command inside the namespace ("link set lo up").
  bool ip(const std::string& arguments) const { return shell("ip -n " + name_ + " " + arguments); }

  // Moves the calling thread into the namespace.
  bool enter() const { return enterNetworkNamespace(name_); }

 private:
  explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Returns the calling thread to the network namespace it was in when the object was made.
class NamespaceReturn {
 public:
  NamespaceReturn() : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {}
  ~NamespaceReturn() {
    if (original_ < 0) return;
    if (::setns(original_, CLONE_NEWNET) != 0) std::abort();  // the rest of the run would be off
    ::close(original_);
  }
  NamespaceReturn(const NamespaceReturn&) = delete;
  NamespaceReturn& operator=(const NamespaceReturn&) = delete;

 private:
  const int original_;
};

}  // namespace forkgate_test
