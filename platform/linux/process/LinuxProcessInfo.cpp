#include "forkgate_linux/LinuxProcessInfo.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform_core/PosixFiles.h"

namespace linuxhost {

namespace {

// /proc/<pid>/stat is a few hundred bytes; the limit only guards against a strange procfs.
constexpr std::size_t kStatReadLimit = 4096;

std::string processDirectory(const std::string& procRoot, std::int32_t pid) {
  return procRoot + "/" + std::to_string(pid);
}

// The parent process id from the text of /proc/<pid>/stat: "pid (comm) state ppid ...". The
// command name may hold spaces and parentheses of its own, so the fields start after the last
// ')'.
std::optional<std::uint32_t> parentFromStat(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // " S 1234 ..." : a space, the one-letter state, a space, then the parent's id.
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  std::uint32_t parent = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  return parent;
}

}  // namespace

int LinuxProcessInfo::pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferSize) {
  if (pid <= 0 || buffer == nullptr || bufferSize == 0) {
    errno = EINVAL;
    return 0;
  }
  char target[PATH_MAX + 1];
  const ssize_t length =
      ::readlink((processDirectory(procRoot_, pid) + "/exe").c_str(), target, sizeof target);
  if (length <= 0) return 0;
  if (static_cast<std::size_t>(length) >= sizeof target ||
      static_cast<std::uint32_t>(length) >= bufferSize) {
    errno = ENAMETOOLONG;
    return 0;
  }
  std::memcpy(buffer, target, static_cast<std::size_t>(length));
  buffer[length] = '\0';
  return static_cast<int>(length);
}

int LinuxProcessInfo::pidInfo(std::int32_t pid, int flavor, std::uint64_t /*arg*/, void* buffer,
                              int bufferSize) {
  if (pid < 0 || flavor != platform::PROC_PIDTBSDINFO || buffer == nullptr ||
      bufferSize < platform::PROC_PIDTBSDINFO_SIZE) {
    errno = EINVAL;
    return 0;
  }
  const platform::Expected<platform::posix::OpenedFile> stat =
      platform::posix::readFile(processDirectory(procRoot_, pid) + "/stat",
                                platform::posix::FinalLink::follow, kStatReadLimit);
  if (!stat) {
    errno = static_cast<int>(stat.error().code);
    return 0;
  }
  const std::optional<std::uint32_t> parent = parentFromStat(stat->contents.bytes);
  if (!parent) {
    errno = EIO;
    return 0;
  }
  auto* record = static_cast<unsigned char*>(buffer);
  std::memset(record, 0, platform::PROC_PIDTBSDINFO_SIZE);
  const auto pidField = static_cast<std::uint32_t>(pid);
  std::memcpy(record + platform::PROC_BSDINFO_PID_OFFSET, &pidField, sizeof pidField);
  std::memcpy(record + platform::PROC_BSDINFO_PPID_OFFSET, &*parent, sizeof *parent);
  return platform::PROC_PIDTBSDINFO_SIZE;
}

}  // namespace linuxhost
