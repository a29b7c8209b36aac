#pragma once

#include <memory>
#include <string>

namespace linuxhost {

// One extension at a time: an exclusive flock on a file, held as long as the object lives and
// released by the kernel when the process ends however it ends. The file holds the holder's pid,
// so that a second instance can say who runs.
class InstanceLock {
 public:
  // Makes the file's directory (0755) when missing. Null when the lock is not taken: another
  // instance holds it, or the file cannot be opened; either is logged.
  [[nodiscard]] static std::unique_ptr<InstanceLock> take(const std::string& path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}

  const int fd_;
};

}  // namespace linuxhost
