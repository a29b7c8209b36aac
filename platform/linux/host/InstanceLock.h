#pragma once

#include <memory>
#include <string>
#include <utility>

namespace linuxhost {

// One extension at a time: an exclusive flock on a file, held as long as the object lives and
// released by the kernel when the process ends however it ends. The file holds the holder's pid,
// so that a second instance can say who runs. A clean end removes the file while still holding
// its lock; a taker therefore keeps the lock only on the file that is at the path once it holds
// it, and otherwise opens the path again.
class InstanceLock {
 public:
  // Makes the file's directory (0755) when missing. The folder must be this process's user's and
  // writable by no one else, the file this user's alone (0600; an older file is closed to others),
  // so that no other user can hold the lock. Null when the lock is not taken: another instance
  // holds it, the folder or the file is not the extension's own, or the file cannot be opened;
  // each is logged.
  [[nodiscard]] static std::unique_ptr<InstanceLock> take(const std::string& path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  const int fd_;
  const std::string path_;
};

}  // namespace linuxhost
