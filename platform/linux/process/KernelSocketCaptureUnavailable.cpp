// The build without the capture: the capture never starts and the owners come from the
// fallback.
#include "process/KernelSocketCapture.h"

#include <cerrno>

#include "process/SocketOwnersLog.h"

namespace linuxhost {

bool KernelSocketCapture::isBuiltIn() { return false; }

platform::Expected<std::unique_ptr<KernelSocketCapture>> KernelSocketCapture::attach(
    const std::string& /*cgroupDirectory*/, std::string /*procRoot*/) {
  return platform::Error{kSocketOwnersErrorDomain, ENOTSUP,
                         "this build has no BPF capture: it was configured with FORKGATE_BPF=OFF, "
                         "or without a BPF tool chain that could build it"};
}

}  // namespace linuxhost
