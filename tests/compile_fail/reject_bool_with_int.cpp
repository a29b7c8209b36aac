// A %{bool}d conversion takes a flag, not an integer.
#include <string>

#include "platform/Log.h"

void logSomething(const platform::Logger& logger) { logger.debug("on=%{bool}d", 1); }
