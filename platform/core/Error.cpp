/*
 * Wraps an errno value and its strerror text in NSPOSIXErrorDomain.
 */
#include "platform/Error.h"

#include <cstring>

namespace platform {

Error posixError(int errnoValue) {
  return Error{NSPOSIXErrorDomain, errnoValue, std::strerror(errnoValue)};
}

}  // namespace platform
