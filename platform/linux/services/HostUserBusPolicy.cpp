/*
 * Keeps one D-Bus policy file in step with the host user's uid and can ask the running bus to
 * reread its configuration. The policy text depends on the uid alone, so comparing it with the
 * file's bytes shows whether a write is needed. Applying the policy does not reload the bus: the
 * result tells the caller whether the file changed.
 */
#include "forkgate_linux/HostUserBusPolicy.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>

#include "platform_core/PosixFiles.h"

namespace linuxhost {

namespace {

constexpr std::size_t kMaximumPolicyBytes = 64 * 1024;

}  // namespace

std::string hostUserBusPolicy(std::uint32_t uid) {
  const std::string user = std::to_string(uid);
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         // No two hyphens in a row inside the comment: XML forbids them there.
         "<!-- Written by the forkgate-extension unit for the host user named in\n"
         "     /etc/forkgate/registration.json (uid " +
         user +
         "): it may send Forkgate's rules-changed\n"
         "     signal, as root may. The next start of forkgate-extension writes it again. -->\n"
         "<busconfig>\n"
         "  <policy user=\"" +
         user +
         "\">\n"
         "    <allow send_type=\"signal\" send_interface=\"io.veltrow.Forkgate\" "
         "send_member=\"rulesChanged\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

platform::Expected<BusPolicyChange> applyHostUserBusPolicy(const HostUser& hostUser,
                                                           const std::string& path) {
  // Root gets no policy of its own, so a file left for an earlier host user is removed; one
  // already absent counts as unchanged.
  if (hostUser.uid == 0) {
    if (::unlink(path.c_str()) == 0) return BusPolicyChange::removed;
    if (errno == ENOENT) return BusPolicyChange::unchanged;
    return platform::posix::lastError();
  }
  const std::string policy = hostUserBusPolicy(hostUser.uid);
  const platform::Expected<platform::posix::OpenedFile> existing =
      platform::posix::readFile(path, platform::posix::FinalLink::refuse, kMaximumPolicyBytes);
  // Content alone is not enough: the same bytes with mode 0600 or another owner are written again.
  // A failed read also leads to a rewrite, not an error.
  if (existing && existing->contents.info.isRegularFile && existing->contents.bytes == policy &&
      existing->contents.info.permissions == 0644 && existing->contents.info.ownerUserId == 0) {
    return BusPolicyChange::unchanged;
  }
  // Makes only the last folder; a missing parent fails with ENOENT.
  if (::mkdir(platform::posix::directoryOf(path).c_str(), 0755) != 0 && errno != EEXIST) {
    return platform::posix::lastError();
  }
  const platform::Expected<void> written = platform::posix::writeAtomically(path, policy, 0644);
  if (!written) return written.error();
  return BusPolicyChange::written;
}

platform::Expected<void> reloadSystemBusConfiguration() {
  sd_bus* bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result >= 0) {
    // Waits for the bus's reply, so a refused reload is reported too.
    result = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "ReloadConfig", nullptr, nullptr, nullptr);
  }
  // Runs on failure as well; bus is still null when opening failed, which sd-bus accepts.
  sd_bus_flush_close_unref(bus);
  // sd-bus returns negative errno values: -13 becomes 13, EACCES.
  if (result < 0) return platform::posixError(-result);
  return {};
}

}  // namespace linuxhost
