/*
 * Makes one ENOTSUP error, with the domain left to the caller.
 */
#include "host/NotAvailable.h"

#include <cerrno>

namespace linuxhost {

platform::Error notAvailableOnThisPlatformYet(const char* domain) {
  return platform::Error{domain, ENOTSUP, kNotAvailableDescription};
}

}  // namespace linuxhost
