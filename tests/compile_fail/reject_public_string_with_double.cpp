// A %{public}s conversion takes a string, not a number.
#include <string>

#include "platform/Log.h"

void logSomething(const platform::Logger& logger) { logger.info("%{public}s", 2.5); }
