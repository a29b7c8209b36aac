#include "process/MountTable.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <utility>

namespace linuxhost {

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Whether `path` is `root` or lies below it; both absolute, without a trailing "/" but for "/".
bool holds(const std::string& root, const std::string& path) {
  if (root == "/") return true;
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

std::string joined(const std::string& mountPoint, const std::string& rest) {
  if (rest.empty()) return mountPoint;
  if (mountPoint == "/") return rest;
  return mountPoint + rest;
}

}  // namespace

std::string unescapedMountField(const std::string& field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    text += field[i];
  }
  return text;
}

MountTable::MountTable(std::string mountInfoPath) : path_(std::move(mountInfoPath)) {}

void MountTable::readIfChanged() {
  if (file_ && file_->isOpen()) {
    pollfd changed{file_->get(), POLLPRI, 0};
    if (::poll(&changed, 1, 0) == 0) return;
    if (::lseek(file_->get(), 0, SEEK_SET) != 0) file_.reset();
  }
  if (!file_ || !file_->isOpen()) {
    file_.emplace(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_->isOpen()) {
      mounts_.clear();
      file_.reset();
      return;
    }
  }
  std::string text;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = ::read(file_->get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  mounts_.clear();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mountPoint;
    if (!(fields >> id >> parent >> numbers >> root >> mountPoint)) continue;
    const std::size_t colon = numbers.find(':');
    if (colon == std::string::npos) continue;
    Mount mount;
    mount.device = makedev(static_cast<unsigned>(std::stoul(numbers.substr(0, colon))),
                           static_cast<unsigned>(std::stoul(numbers.substr(colon + 1))));
    mount.root = unescapedMountField(root);
    mount.mountPoint = unescapedMountField(mountPoint);
    mounts_.push_back(std::move(mount));
  }
}

std::vector<std::string> MountTable::pathsOf(dev_t device, const std::string& pathInFilesystem) {
  std::vector<std::pair<std::size_t, std::string>> found;
  {
    const platform::MutexLock lock(mutex_);
    readIfChanged();
    for (const Mount& mount : mounts_) {
      if (mount.device != device || !holds(mount.root, pathInFilesystem)) continue;
      const std::string rest =
          mount.root == "/" ? pathInFilesystem : pathInFilesystem.substr(mount.root.size());
      // Later mounts lie on top of earlier ones: of equal depth, the later comes first.
      found.emplace(found.begin(), mount.root == "/" ? 0 : mount.root.size(),
                    joined(mount.mountPoint, rest));
    }
  }
  // Of equal depth, the shorter path: a copy of a mount made inside another folder of the tree
  // (a bind of the machine's folders into a new root) comes after the original.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.size() < b.second.size();
  });
  std::vector<std::string> paths;
  for (auto& [depth, path] : found) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return paths;
}

}  // namespace linuxhost
