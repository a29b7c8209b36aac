/*
 * Reads the limits and writes them back with only the soft one changed, which needs no privilege.
 */
#include "host/DescriptorLimit.h"

#include "platform_core/PosixFiles.h"

namespace linuxhost {

platform::Expected<DescriptorLimit> raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return platform::posix::lastError();
  // Captured before rlim_cur is overwritten below, or the old soft value would be lost.
  const DescriptorLimit raised{limit.rlim_cur, limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return raised;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return platform::posix::lastError();
  return raised;
}

}  // namespace linuxhost
