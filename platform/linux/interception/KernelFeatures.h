#pragma once

#include <string>
#include <vector>

namespace linuxhost {

// What the interception needs of the kernel outside the packet-filter rules: the original
// destination of a redirected connection and the destruction of sockets. Each missing one is
// named as the feature probe's log line names it.
[[nodiscard]] std::vector<std::string> missingSocketFeatures();

}  // namespace linuxhost
