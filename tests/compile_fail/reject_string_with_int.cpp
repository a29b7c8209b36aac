// A %s conversion takes a string, not an integer.
#include <string>

#include "platform/Log.h"

void logSomething(const platform::Logger& logger) { logger.info("name=%s", 5); }
