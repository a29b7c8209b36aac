/*
 * Maps socket inodes to the processes that hold them by listing the descriptor links under a proc
 * root. holderOf trusts a remembered entry only after rereading its link; otherwise walk rebuilds
 * the whole map and the lookup is repeated once. The mutex stays locked throughout, so callers
 * arriving during a walk wait and can then use what it found.
 */
#include "process/SocketHolders.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include "process/ProcessStat.h"

namespace linuxhost {

namespace {

// unique_ptr doesn't call its deleter on null, so a failed opendir can be held and tested.
struct DirectoryClose {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryClose>;

// The entire text must be a number: "12" passes, while ".", "self" and "12a" give none. This picks
// process and descriptor entries out of the directory listings.
template <class Number>
std::optional<Number> wholeNumber(std::string_view text) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// The inode of a descriptor's target "socket:[12345]"; none for anything else.
std::optional<std::uint64_t> socketInodeOf(const std::string& descriptorPath) {
  char target[64];
  const ssize_t length = ::readlink(descriptorPath.c_str(), target, sizeof target);
  // The prefix, at most 20 digits and the bracket take 29 bytes, so a target that fills the buffer
  // isn't a socket link.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  std::string_view text(target, static_cast<std::size_t>(length));
  constexpr std::string_view kPrefix = "socket:[";
  if (!text.starts_with(kPrefix) || !text.ends_with(']')) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  text.remove_suffix(1);
  return wholeNumber<std::uint64_t>(text);
}

}  // namespace

std::optional<pid_t> SocketHolders::holderOf(std::uint64_t socketInode) {
  const platform::MutexLock lock(mutex_);
  if (const auto known = seen_.find(socketInode); known != seen_.end()) {
    if (stillHolds(known->second, socketInode)) return known->second.pid;
  }
  walk();
  const auto found = seen_.find(socketInode);
  if (found == seen_.end()) return std::nullopt;
  return found->second.pid;
}

std::uint64_t SocketHolders::walks() const {
  const platform::MutexLock lock(mutex_);
  return walks_;
}

// An unreadable link or one to something else gives an empty optional, which never equals an
// inode, so a closed or reused descriptor counts as no longer held.
bool SocketHolders::stillHolds(const Descriptor& descriptor, std::uint64_t socketInode) const {
  return socketInodeOf(processDirectory(procRoot_, descriptor.pid) + "/fd/" +
                       std::to_string(descriptor.fd)) == socketInode;
}

void SocketHolders::walk() {
  ++walks_;
  // Clearing comes before opening the directory: if that fails, the map stays empty and holderOf
  // finds nothing, not a stale holder.
  seen_.clear();
  const Directory processes(::opendir(procRoot_.c_str()));
  if (!processes) return;
  while (const dirent* process = ::readdir(processes.get())) {
    const std::optional<pid_t> pid = wholeNumber<pid_t>(process->d_name);
    if (!pid) continue;
    const std::string fdDirectory = processDirectory(procRoot_, *pid) + "/fd";
    const Directory descriptors(::opendir(fdDirectory.c_str()));
    if (!descriptors) continue;  // gone meanwhile, or a kernel thread
    while (const dirent* entry = ::readdir(descriptors.get())) {
      const std::optional<int> fd = wholeNumber<int>(entry->d_name);
      if (!fd) continue;
      const std::optional<std::uint64_t> inode = socketInodeOf(fdDirectory + "/" + entry->d_name);
      if (!inode) continue;
      const auto [held, added] = seen_.try_emplace(*inode, Descriptor{*pid, *fd});
      // Listing order doesn't decide the holder: if pid 40 is seen first and then pid 12, 12
      // replaces it. Within one process the first descriptor listed stays.
      if (!added && *pid < held->second.pid) held->second = Descriptor{*pid, *fd};
    }
  }
}

}  // namespace linuxhost
