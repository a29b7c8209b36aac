#pragma once

#include <optional>
#include <string>

namespace linuxhost {

// Where the cgroup v2 hierarchy is mounted, from /proc/self/mountinfo: /sys/fs/cgroup on a
// unified system, often /sys/fs/cgroup/unified on a hybrid one. None without a v2 mount.
std::optional<std::string> cgroupV2Root(const std::string& mountInfoPath = "/proc/self/mountinfo");

}  // namespace linuxhost
