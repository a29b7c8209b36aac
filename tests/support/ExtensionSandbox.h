#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/NetworkNamespace.h"
#include "support/SystemBus.h"
#include "support/TemporaryDirectory.h"

namespace forkgate_test {

// The machine as a real forkgate-extension started by a test sees it: in a network namespace of
// the test's own, since the extension installs its interception rules and holds every new flow
// where it runs (on the machine's own network, a test would route the machine's traffic and a
// killed extension would leave its rules there); in a mount namespace of its own, /etc is the
// machine's with the test's registration laid over it (an overlay whose
// upper layer is root/etc), /var/lib is root/var-lib, /run is root/run when asked (with /tmp
// root/tmp) or else an empty one, and /run/dbus holds the socket of the test's system bus
// (SystemBus.h), never the machine's. What the extension reads from /etc/forkgate and makes in
// those folders stays in the test's own, never on the machine.
class ExtensionSandbox {
 public:
  // Without a registration, /etc/forkgate is empty, as on a machine without a host application.
  ExtensionSandbox(const std::string& root, const std::optional<std::string>& registration,
                   bool coverRunAndTmp)
      : overlayOptions_("lowerdir=/etc,upperdir=" + root + "/etc,workdir=" + root + "/etc-work"),
        varLib_(root + "/var-lib"),
        run_(root + "/run"),
        tmp_(root + "/tmp"),
        coverRunAndTmp_(coverRunAndTmp) {
    for (const char* folder : {"/etc/forkgate", "/etc-work", "/var-lib", "/run", "/tmp"}) {
      std::filesystem::create_directories(root + folder);
    }
    ::chmod(tmp_.c_str(), 01777);
    const std::string registrationPath = root + "/etc/forkgate/registration.json";
    if (network_) {
      networkFd_ = ::open(("/run/netns/" + network_->name()).c_str(), O_RDONLY | O_CLOEXEC);
    }
    ready_ = networkFd_ >= 0 && bus_.ready() && ::chmod((root + "/etc").c_str(), 0755) == 0 &&
             ::chmod((root + "/etc/forkgate").c_str(), 0755) == 0 &&
             (!registration || (writeBytes(registrationPath, *registration) &&
                                ::chmod(registrationPath.c_str(), 0644) == 0));
  }

  ~ExtensionSandbox() {
    if (networkFd_ >= 0) ::close(networkFd_);
  }
  ExtensionSandbox(const ExtensionSandbox&) = delete;
  ExtensionSandbox& operator=(const ExtensionSandbox&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }

  // Enters the sandbox, in the child between fork and exec: system calls alone, nothing
  // allocated (the child of a process with threads must not).
  [[nodiscard]] bool enter() const {
    return ::setns(networkFd_, CLONE_NEWNET) == 0 && ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("overlay", "/etc", "overlay", 0, overlayOptions_.c_str()) == 0 &&
           ::mount(varLib_.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) == 0 &&
           (coverRunAndTmp_ ? ::mount(run_.c_str(), "/run", nullptr, MS_BIND, nullptr) == 0
                            : ::mount("fgtest-run", "/run", "tmpfs", 0, "mode=0755") == 0) &&
           (::mkdir("/run/dbus", 0755) == 0 || errno == EEXIST) &&
           ::mount(busRun_.c_str(), "/run/dbus", nullptr, MS_BIND, nullptr) == 0 &&
           // Last: once /tmp is covered, the folders below the test's own are out of sight.
           (!coverRunAndTmp_ || ::mount(tmp_.c_str(), "/tmp", nullptr, MS_BIND, nullptr) == 0);
  }

  // The network namespace the extension runs in.
  const NetworkNamespace& network() const { return *network_; }
  // The bus the extension finds at /run/dbus/system_bus_socket.
  const SystemBus& bus() const { return bus_; }

  // Where the test finds what the extension sees at /var/lib/PATH.
  std::string varLib(const std::string& path) const { return varLib_ + "/" + path; }
  // And at /run/PATH, when /run is covered.
  std::string run(const std::string& path) const { return run_ + "/" + path; }

 private:
  // Made before everything else, so that the descriptor below can be opened.
  std::unique_ptr<NetworkNamespace> network_ = NetworkNamespace::create("sandbox");
  int networkFd_ = -1;
  std::string overlayOptions_;
  std::string varLib_;
  std::string run_;
  std::string tmp_;
  bool coverRunAndTmp_;
  SystemBus bus_;
  std::string busRun_ = bus_.runFolder();
  bool ready_ = false;
};

}  // namespace forkgate_test
