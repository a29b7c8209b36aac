// The build without the BPF tool chain: the capture never starts and the owners come from the
// fallback.
#include "process/KernelSocketCapture.h"

#include <cerrno>

#include "process/SocketOwnersLog.h"

namespace linuxhost {

bool KernelSocketCapture::isBuiltIn() { return false; }

platform::Expected<std::unique_ptr<KernelSocketCapture>> KernelSocketCapture::attach(
    const std::string& /*cgroupDirectory*/, std::string /*procRoot*/) {
  return platform::Error{kSocketOwnersErrorDomain, ENOTSUP,
                         "this build has no BPF capture: bpftool, clang's BPF target, libbpf or "
                         "the kernel's BTF was missing when it was configured"};
}

}  // namespace linuxhost
