#include "process/CgroupRoot.h"

#include <fstream>
#include <sstream>

namespace linuxhost {

std::optional<std::string> cgroupV2Root(const std::string& mountInfoPath) {
  std::ifstream mountInfo(mountInfoPath);
  std::string line;
  while (std::getline(mountInfo, line)) {
    // "id parent major:minor root mountpoint options [optional fields] - fstype source ...";
    // the optional fields end at a lone "-".
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, field;
    if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
    while (fields >> field && field != "-") {
    }
    std::string type;
    if (fields >> type && type == "cgroup2" && root == "/") return mountPoint;
  }
  return std::nullopt;
}

}  // namespace linuxhost
